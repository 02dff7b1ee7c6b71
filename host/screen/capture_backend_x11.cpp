// The X11 capture backend: one capture session runs on its own thread with its own X connection.
// DAMAGE says when the picture changed, XFixes supplies the pointer; what is captured (a monitor or
// a window) is a `CaptureItem` of capture_x11.h, and pictures are read back by the `ImageReader`.
#include "screen/capture_x11.h"
#include "screen/cursor_x11.h"
#include "screen/exclusion_x11.h"
#include "screen/image_reader_x11.h"
#include "screen/seams_linux.h"
#include "screen/x11_helpers.h"

#include <xcb/damage.h>
#include <xcb/randr.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kelvra {

// A picture is later described with four bytes per pixel, so only 32 bits per pixel at depth 24 or
// 32 passes. Depth 24 packed into 24 bits, depth 30, and a depth the server does not list all end
// in the throw.
void x11::checkPixelFormat(Connection& connection, std::uint8_t depth) {
    const xcb_setup_t* setup = xcb_get_setup(connection.get());
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
        if (it.data->depth == depth) {
            if (it.data->bits_per_pixel == 32 && (depth == 24 || depth == 32)) return;
            break;
        }
    }
    throw CaptureError("Graphics capture error: unsupported pixel format (depth " + std::to_string(depth) + ")");
}

namespace {

using x11::Connection;
using x11::Reply;
using namespace std::chrono_literals;

// The loop's wake-up: an eventfd the capture thread polls beside its X connection.
class EventfdWakeup final : public CaptureWakeup {
public:
    // Nonblocking, so a write to a full counter fails with EAGAIN instead of holding up the thread
    // that stops the session.
    EventfdWakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (fd_ < 0) throw CaptureError(std::string("Failed to create the capture wake-up: ") + std::strerror(errno));
    }
    ~EventfdWakeup() override { ::close(fd_); }
    EventfdWakeup(const EventfdWakeup&) = delete;
    EventfdWakeup& operator=(const EventfdWakeup&) = delete;

    // Called from the stopping thread. Nothing in this class reads the counter back, so one post
    // keeps the descriptor readable and pending() true from then on.
    Post postQuit(std::string& error) noexcept override {
        const std::uint64_t one = 1;
        if (::write(fd_, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) return Post::posted;
        if (errno == EAGAIN) return Post::posted; // the counter is full: a quit is already pending
        error = std::string("eventfd: ") + std::strerror(errno);
        return Post::failed;
    }
    int fd() const { return fd_; }
    bool pending() const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

private:
    int fd_;
};

// Owns one X connection and turns its events into paced frames. The constructor subscribes to
// changes, run() notes them as state_.dirty and delivers at most one frame per tick, and the
// handler pulls the pixels back through read() during frameArrived.
class X11CaptureStream final : public CaptureStream, private FrameSource {
public:
    X11CaptureStream(const CaptureTarget& target, std::chrono::milliseconds interval)
        : interval_(interval), wakeup_(std::make_shared<EventfdWakeup>()), connection_(openConnection()),
          reader_(connection_), cursor_(connection_), exclusions_(connection_), window_(target.window) {
        xcb_connection_t* c = connection_.get();
        const xcb_query_extension_reply_t* damage = xcb_get_extension_data(c, &xcb_damage_id);
        // DAMAGE is optional: damageEvent_ stays 0 without it or without a version reply, and no
        // damage object is made then. The version exchange has to precede other DAMAGE requests.
        if (damage != nullptr && damage->present != 0) {
            Reply<xcb_damage_query_version_reply_t> version(
                xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
            if (version) damageEvent_ = damage->first_event + XCB_DAMAGE_NOTIFY;
        }
        std::uint8_t randrEvent = 0;
        const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
        if (randr != nullptr && randr->present != 0) randrEvent = randr->first_event + XCB_RANDR_SCREEN_CHANGE_NOTIFY;
        if (cursor_.available()) {
            const xcb_query_extension_reply_t* fixes = xcb_get_extension_data(c, &xcb_xfixes_id);
            cursorEvent_ = fixes->first_event + XCB_XFIXES_CURSOR_NOTIFY;
            // This event reports a new cursor image, not movement; movement is found by
            // pointerMoved() on ticks where nothing else changed.
            xcb_xfixes_select_cursor_input(c, connection_.root(), XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
        }
        item_ = target.window ? x11::openWindowCapture(connection_, target, state_)
                              : x11::openMonitorCapture(connection_, target, randrEvent, state_);
        if (damageEvent_ != 0) {
            damage_ = xcb_generate_id(c);
            // The non-empty level sends one event when the damaged area stops being empty, then
            // nothing until run() subtracts it.
            xcb_damage_create(c, damage_, item_->damageTarget(), XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
        }
        xcb_flush(c);
        if (connection_.broken()) throw CaptureError("Graphics capture error: the X server closed the connection");
    }

    ~X11CaptureStream() override {
        xcb_connection_t* c = connection_.get();
        // The damage object goes before the item whose drawable it watches, and the flush comes
        // last to send whatever both have queued.
        if (!connection_.broken() && damage_ != 0) xcb_damage_destroy(c, damage_);
        item_.reset();
        if (!connection_.broken()) xcb_flush(c);
    }

    X11CaptureStream(const X11CaptureStream&) = delete;
    X11CaptureStream& operator=(const X11CaptureStream&) = delete;

    std::shared_ptr<CaptureWakeup> wakeup() override { return wakeup_; }

    void run(CaptureEvents& events, const std::atomic<bool>& halt) override {
        xcb_connection_t* c = connection_.get();
        const int xfd = xcb_get_file_descriptor(c);
        SteadyClock::time_point nextTick = SteadyClock::now();
        SteadyClock::time_point nextRecheck = nextTick + 1s;
        for (;;) {
            // Either signal ends the loop: halt is the flag a stop sets, and the wake-up breaks
            // the poll below, which could otherwise sleep up to a second.
            if (halt.load() || wakeup_->pending()) return;
            while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
                handleEvent(event);
                std::free(event);
            }
            if (connection_.broken()) throw CaptureError("Graphics capture error: the X server closed the connection");
            SteadyClock::time_point now = SteadyClock::now();
            if (now >= nextRecheck) {
                item_->recheck(state_);
                nextRecheck = now + 1s;
            }
            if (state_.closed) {
                events.itemClosed();
                return;
            }
            if (now >= nextTick) {
                if (!state_.dirty && pointerMoved()) state_.dirty = true;
                if (state_.dirty) {
                    // Cleared before delivery, so a change noted while the picture is read keeps
                    // the next frame due.
                    state_.dirty = false;
                    // Subtracting everything before the read re-arms the notification; a change
                    // during the read then raises a new event instead of being lost.
                    if (damage_ != 0) xcb_damage_subtract(c, damage_, XCB_NONE, XCB_NONE);
                    if (state_.dropNext) {
                        // The first frame at a new size is dropped; the picture is still owed.
                        state_.dropNext = false;
                        state_.dirty = true;
                    } else if (!halt.load()) {
                        events.frameArrived(*this);
                    }
                    // Half a millisecond of slack keeps the next arrival clear of the pacing limit.
                    nextTick = now + interval_ + 500us;
                } else {
                    nextTick = now + interval_;
                }
            }
            // Sends the queued subtract before sleeping; without it the server would hold back
            // further damage events.
            xcb_flush(c);
            // Waiting for a reply can pull events off the socket into xcb's queue. The descriptor
            // then no longer shows as readable, so polling without this check could sleep with an
            // event in hand.
            if (xcb_generic_event_t* event = xcb_poll_for_queued_event(c)) { // arrived with a reply
                handleEvent(event);
                std::free(event);
                continue;
            }
            now = SteadyClock::now();
            // Rounded up because poll takes whole milliseconds: 16.5 ms left becomes 17, while
            // rounding down would spin with zero timeouts in the last fraction.
            const auto wait =
                std::chrono::ceil<std::chrono::milliseconds>(std::max(nextTick - now, SteadyClock::duration::zero()));
            pollfd fds[2] = {{xfd, POLLIN, 0}, {wakeup_->fd(), POLLIN, 0}};
            ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(wait.count(), 1000)));
        }
    }

private:
    // Turns the connection's own error type into the one that capture callers expect. Static, as
    // it runs in the initializer list before the object is complete.
    static Connection openConnection() {
        try {
            return Connection();
        } catch (const EnumerationError& e) {
            throw CaptureError(std::string("Graphics capture error: ") + e.what());
        }
    }

    void handleEvent(xcb_generic_event_t* event) {
        // The top bit only marks events another client sent, so it is masked off before comparing
        // types.
        const std::uint8_t type = event->response_type & 0x7F;
        if (type == 0) return; // an error of a request without a reply (the window went away meanwhile)
        if (damageEvent_ != 0 && type == damageEvent_) {
            state_.dirty = true;
            return;
        }
        if (cursorEvent_ != 0 && type == cursorEvent_) {
            state_.dirty = true;
            return;
        }
        item_->handleEvent(event, type, state_);
    }

    // Compares with the pointer last seen here or painted by read(), so a position already drawn
    // into a frame does not cause another one.
    bool pointerMoved() {
        if (!cursor_.available()) return false;
        if (!cursor_.fetch()) return false;
        const bool moved =
            cursor_.rootX() != lastPointerX_ || cursor_.rootY() != lastPointerY_ || cursor_.serial() != lastSerial_;
        lastPointerX_ = cursor_.rootX();
        lastPointerY_ = cursor_.rootY();
        lastSerial_ = cursor_.serial();
        return moved;
    }

    // FrameSource: the pixels of the current picture with the pointer drawn in. A picture that
    // cannot be read right now comes back empty and is skipped; a broken connection ends the capture.
    PixelView read() override {
        const std::optional<x11::ReadRegion> region = item_->prepareRead(state_, cursor_);
        if (!region) return {};
        const x11::Area& area = state_.area;
        std::uint8_t* pixels = reader_.read(region->drawable, region->x, region->y, area.width, area.height);
        if (pixels == nullptr) {
            cursor_.fetch();
            if (connection_.broken()) throw CaptureError("Graphics capture error: the X server closed the connection");
            item_->readFailed();
            return {};
        }
        PixelView view;
        view.data = pixels;
        view.width = area.width;
        view.height = area.height;
        // Widened before multiplying, so that the products are computed as size_t. A picture of
        // 1920 by 1080 gives a stride of 7680 and 8294400 bytes.
        view.stride = std::size_t{area.width} * 4;
        view.bytes = std::size_t{area.width} * area.height * 4;
        // The host's own ink overlays never feed back into a monitor's picture.
        if (!window_) exclusions_.restore(pixels, view.stride, region->rootX, region->rootY, area.width, area.height);
        // Painted after the exclusions are restored, which could otherwise wipe out the pointer.
        if (cursor_.fetch()) {
            cursor_.paint(pixels, view.width, view.height, view.stride, region->rootX, region->rootY);
            lastPointerX_ = cursor_.rootX();
            lastPointerY_ = cursor_.rootY();
            lastSerial_ = cursor_.serial();
        }
        return view;
    }

    const std::chrono::milliseconds interval_;
    const std::shared_ptr<EventfdWakeup> wakeup_;
    // Declared ahead of the members built on it, so it is made before them and destroyed after
    // them.
    Connection connection_;
    x11::ImageReader reader_;
    x11::CursorPainter cursor_;
    x11::ExclusionPainter exclusions_;
    const bool window_;
    x11::PictureState state_;
    std::unique_ptr<x11::CaptureItem> item_;
    // Zero stands for no such event; real event codes are never zero, as that value marks errors.
    std::uint8_t damageEvent_ = 0;
    std::uint8_t cursorEvent_ = 0;
    xcb_damage_damage_t damage_ = 0;
    std::int32_t lastPointerX_ = -1;
    std::int32_t lastPointerY_ = -1;
    std::uint32_t lastSerial_ = 0;
};

class X11CaptureBackend final : public CaptureBackend {
public:
    // The stream connects to the server in its constructor, so a failure throws here.
    // ScreenCapture calls this on the capture thread, which passes the error on to the caller of
    // start.
    std::unique_ptr<CaptureStream> open(const CaptureTarget& target, std::chrono::milliseconds interval) override {
        return std::make_unique<X11CaptureStream>(target, interval);
    }
};

} // namespace

std::unique_ptr<CaptureBackend> makeX11CaptureBackend() { return std::make_unique<X11CaptureBackend>(); }

} // namespace kelvra
