// One capture session on X11, run on the session's own thread with its own X connection:
// a monitor is read from the root window through shared memory (MIT-SHM), a window through the
// Composite extension (so that covered parts are captured too). DAMAGE says when the picture
// changed, XFixes supplies the pointer, RandR tells when monitors change.
#include "screen/cursor_x11.h"
#include "screen/exclusion_x11.h"
#include "screen/windows.h"
#include "screen/x11_helpers.h"

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kelvra {
namespace {

using x11::Connection;
using x11::Reply;
using namespace std::chrono_literals;

// The loop's wake-up: an eventfd the capture thread polls beside its X connection.
class EventfdWakeup final : public CaptureWakeup {
public:
    // The descriptor is closed on exec, so child processes do not inherit it, and non-blocking, so
    // posting a quit cannot stall the caller.
    EventfdWakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (fd_ < 0) throw CaptureError(std::string("Failed to create the capture wake-up: ") + std::strerror(errno));
    }
    ~EventfdWakeup() override { ::close(fd_); }
    EventfdWakeup(const EventfdWakeup&) = delete;
    EventfdWakeup& operator=(const EventfdWakeup&) = delete;

    // An eventfd takes writes of exactly eight bytes, hence the 64-bit value. Failure is returned
    // as text instead of thrown, since the method is noexcept.
    Post postQuit(std::string& error) noexcept override {
        const std::uint64_t one = 1;
        if (::write(fd_, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) return Post::posted;
        if (errno == EAGAIN) return Post::posted; // the counter is full: a quit is already pending
        error = std::string("eventfd: ") + std::strerror(errno);
        return Post::failed;
    }
    int fd() const { return fd_; }
    // Only looks at the descriptor and does not read it, so a posted quit stays pending for every
    // later check.
    bool pending() const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

private:
    int fd_;
};

// A System V shared-memory segment attached to the X server, grown when a bigger picture needs it.
class SharedImage {
public:
    // Keeps a reference, so the connection must outlive this object; the stream declares it first
    // for that reason.
    explicit SharedImage(Connection& connection) : connection_(connection) {}
    ~SharedImage() { release(); }
    SharedImage(const SharedImage&) = delete;
    SharedImage& operator=(const SharedImage&) = delete;

    // False when shared memory cannot be used (then the caller reads through the socket).
    bool reserve(std::size_t bytes) {
        // The segment only grows. After a 1920x1080 picture (8,294,400 bytes), a 1280x720 one
        // (3,686,400 bytes) reuses it, so callers must go by their own byte count and not by the
        // segment's size.
        if (bytes <= size_) return true;
        // The old segment goes first. If a later step fails, the size is 0 and the pointer null,
        // so the next call starts afresh.
        release();
        const int id = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (id < 0) return false;
        void* address = ::shmat(id, nullptr, 0);
        // shmat reports failure as -1 cast to a pointer, not as null.
        if (address == reinterpret_cast<void*>(-1)) {
            ::shmctl(id, IPC_RMID, nullptr);
            return false;
        }
        xcb_connection_t* c = connection_.get();
        const xcb_shm_seg_t segment = xcb_generate_id(c);
        // The checked request waits for the server's answer, for two reasons. A server that cannot
        // reach this machine's memory refuses here, and the segment may be marked for removal only
        // after the server has attached it.
        xcb_generic_error_t* error = xcb_request_check(c, xcb_shm_attach_checked(c, segment, static_cast<std::uint32_t>(id), 0));
        ::shmctl(id, IPC_RMID, nullptr); // freed once both sides detach
        if (error != nullptr) {
            std::free(error);
            ::shmdt(address);
            return false;
        }
        // Set only once both sides are attached, so a non-null data_ means there is a server
        // attachment and a local mapping for release() to undo.
        segment_ = segment;
        data_ = static_cast<std::uint8_t*>(address);
        size_ = bytes;
        return true;
    }
    xcb_shm_seg_t segment() const { return segment_; }
    std::uint8_t* data() const { return data_; }

private:
    // Detaches both sides, after which the kernel frees the segment already marked for removal.
    // Does nothing when none is held, so reserve() and the destructor can call it freely.
    void release() {
        if (data_ == nullptr) return;
        xcb_shm_detach(connection_.get(), segment_);
        xcb_flush(connection_.get());
        ::shmdt(data_);
        data_ = nullptr;
        size_ = 0;
    }
    Connection& connection_;
    xcb_shm_seg_t segment_ = 0;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// The part of the drawable to read. For a monitor, x and y are its place on the root window; for a
// window they are the border width, the offset of the contents within its pixmap.
struct Area {
    std::int64_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
    friend bool operator==(const Area&, const Area&) = default;
};

// The capture thread's loop and the reader of its pictures in one object. Events and checks only
// set flags (dirty_, dropNext_, closed_) and the area; run() acts on them at its next pass, and
// read() fetches the pixels when the frame handler asks for them.
class X11CaptureStream final : public CaptureStream, private FrameSource {
public:
    X11CaptureStream(const CaptureTarget& target, std::chrono::milliseconds interval)
        : target_(target), interval_(interval), wakeup_(std::make_shared<EventfdWakeup>()), connection_(openConnection()),
          shared_(connection_), cursor_(connection_) {
        xcb_connection_t* c = connection_.get();
        const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c, &xcb_shm_id);
        // Says only that the extension exists. Whether a segment can really be attached is found
        // out by reserve(), and read() falls back to the socket when it cannot.
        useShm_ = shm != nullptr && shm->present != 0;
        const xcb_query_extension_reply_t* damage = xcb_get_extension_data(c, &xcb_damage_id);
        if (damage != nullptr && damage->present != 0) {
            Reply<xcb_damage_query_version_reply_t> version(
                xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
            // The version has to be negotiated before any other DAMAGE request. Without a reply
            // the code stays 0, which the open methods and handleEvent() take as "no damage
            // events".
            if (version) damageEvent_ = damage->first_event + XCB_DAMAGE_NOTIFY;
        }
        const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
        if (randr != nullptr && randr->present != 0) randrEvent_ = randr->first_event + XCB_RANDR_SCREEN_CHANGE_NOTIFY;
        if (cursor_.available()) {
            const xcb_query_extension_reply_t* fixes = xcb_get_extension_data(c, &xcb_xfixes_id);
            cursorEvent_ = fixes->first_event + XCB_XFIXES_CURSOR_NOTIFY;
            xcb_xfixes_select_cursor_input(c, connection_.root(), XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
        }
        // Comes after the extension queries because both methods use the event codes found there.
        if (target.window) {
            openWindow();
        } else {
            openMonitor();
        }
        xcb_flush(c);
        // Most requests above are sent without waiting for an answer, so a connection lost on the
        // way shows only here.
        if (connection_.broken()) throw CaptureError("Graphics capture error: the X server closed the connection");
    }

    ~X11CaptureStream() override {
        xcb_connection_t* c = connection_.get();
        // The server frees a client's resources when its connection ends, so there is nothing left
        // to release.
        if (connection_.broken()) return;
        if (damage_ != 0) xcb_damage_destroy(c, damage_);
        if (pixmap_ != 0) xcb_free_pixmap(c, pixmap_);
        if (redirected_) xcb_composite_unredirect_window(c, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        xcb_flush(c);
    }

    std::shared_ptr<CaptureWakeup> wakeup() override { return wakeup_; }

    // Runs until halt, a posted quit, a closed item or a broken connection; only the last one
    // throws. Everything on the X connection happens on the calling thread, and other threads
    // reach the loop through the halt flag and the wake-up alone.
    void run(CaptureEvents& events, const std::atomic<bool>& halt) override {
        xcb_connection_t* c = connection_.get();
        const int xfd = xcb_get_file_descriptor(c);
        // The first tick is due at once, and dirty_ starts out true, so the first picture does not
        // wait for a change on the desktop.
        SteadyClock::time_point nextTick = SteadyClock::now();
        SteadyClock::time_point nextMonitorCheck = nextTick + 1s;
        for (;;) {
            if (halt.load() || wakeup_->pending()) return;
            while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
                handleEvent(event);
                std::free(event);
            }
            if (connection_.broken()) throw CaptureError("Graphics capture error: the X server closed the connection");
            SteadyClock::time_point now = SteadyClock::now();
            // Repeats each second what a RandR event triggers, so a monitor change is also noticed
            // when RandR events are not available. Windows report their own changes through
            // structure events.
            if (!target_.window && now >= nextMonitorCheck) {
                checkMonitor();
                nextMonitorCheck = now + 1s;
            }
            if (closed_) {
                events.itemClosed();
                return;
            }
            if (now >= nextTick) {
                if (!dirty_ && pointerMoved()) dirty_ = true;
                if (dirty_) {
                    // Cleared before the picture is read, so damage that arrives meanwhile sets it
                    // again and leads to another frame. The subtraction below re-arms the server's
                    // report, which would otherwise stay silent after the first change.
                    dirty_ = false;
                    if (damage_ != 0) xcb_damage_subtract(c, damage_, XCB_NONE, XCB_NONE);
                    if (dropNext_) {
                        // The first frame at a new size is dropped; the picture is still owed.
                        dropNext_ = false;
                        dirty_ = true;
                    } else if (!halt.load()) {
                        events.frameArrived(*this);
                    }
                    // Half a millisecond of slack keeps the next arrival clear of the pacing limit.
                    nextTick = now + interval_ + 500us;
                } else {
                    // Nothing was delivered, so the pacing limit does not matter and the slack is
                    // left out.
                    nextTick = now + interval_;
                }
            }
            // Sends buffered requests, such as the damage subtraction, before sleeping; left in
            // the buffer, they would hold back the very event the poll waits for.
            xcb_flush(c);
            // Events read off the socket together with a reply wait in xcb's queue where poll
            // cannot see them. Going round again handles them before the thread sleeps.
            if (xcb_generic_event_t* event = xcb_poll_for_queued_event(c)) { // arrived with a reply
                handleEvent(event);
                std::free(event);
                continue;
            }
            now = SteadyClock::now();
            // Rounded up to whole milliseconds: a remaining 0.4 ms as 0 would make the loop spin
            // until the tick. An overdue tick gives 0 and does not block.
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::max(nextTick - now, SteadyClock::duration::zero()));
            pollfd fds[2] = {{xfd, POLLIN, 0}, {wakeup_->fd(), POLLIN, 0}};
            ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(wait.count(), 1000)));
        }
    }

private:
    // Turns the connection's error into a CaptureError, the type this stream uses for its own
    // failures.
    static Connection openConnection() {
        try {
            return Connection();
        } catch (const EnumerationError& e) {
            throw CaptureError(std::string("Graphics capture error: ") + e.what());
        }
    }

    void openMonitor() {
        xcb_connection_t* c = connection_.get();
        if (randrEvent_ != 0) xcb_randr_select_input(c, connection_.root(), XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE);
        // An empty result means that no pixel of the monitor is on the screen, and a capture that
        // could not deliver a picture is refused at the start.
        area_ = clampToScreen(target_.monitorRect);
        if (area_.width < 1 || area_.height < 1) throw CaptureError("Graphics capture error: the monitor lies outside the screen");
        checkPixelFormat(connection_.screen()->root_depth);
        drawable_ = connection_.root();
        if (damageEvent_ != 0) {
            damage_ = xcb_generate_id(c);
            xcb_damage_create(c, damage_, drawable_, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
        }
    }

    void openWindow() {
        xcb_connection_t* c = connection_.get();
        window_ = static_cast<xcb_window_t>(target_.windowHandle);
        const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        // Events are selected before the geometry is read, so a resize in between is reported and
        // not missed. The check waits for the server, which refuses when the window no longer
        // exists.
        xcb_generic_error_t* error = xcb_request_check(c, xcb_change_window_attributes_checked(c, window_, XCB_CW_EVENT_MASK, &mask));
        if (error != nullptr) {
            std::free(error);
            throw CaptureError("Graphics capture error: the window is gone");
        }
        const std::uint32_t rootMask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        // Root property changes announce a new client list. Event masks are kept per client, so
        // this does not disturb the window manager's own selection.
        xcb_change_window_attributes(c, connection_.root(), XCB_CW_EVENT_MASK, &rootMask);
        managedByWm_ = x11::hasWindowManager(connection_);
        clientListAtom_ = connection_.atom("_NET_CLIENT_LIST");

        Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, window_), nullptr));
        if (!geometry) throw CaptureError("Graphics capture error: the window is gone");
        checkPixelFormat(geometry->depth);
        // A window's pixmap includes its border. With a border of 2, an 800x600 window has an
        // 804x604 pixmap whose contents start at (2, 2).
        area_ = Area{geometry->border_width, geometry->border_width, geometry->width, geometry->height};

        const xcb_query_extension_reply_t* composite = xcb_get_extension_data(c, &xcb_composite_id);
        if (composite != nullptr && composite->present != 0) {
            Reply<xcb_composite_query_version_reply_t> version(
                xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 2), nullptr));
            // Naming a window's pixmap, which read() depends on, came with Composite 0.2. With an
            // older version the window is read directly.
            if (version && (version->major_version > 0 || version->minor_version >= 2)) {
                // Automatic redirection gives the window storage of its own, covered parts
                // included, while the server goes on showing it on the screen.
                xcb_composite_redirect_window(c, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
                redirected_ = true;
            }
        }
        drawable_ = window_; // until a pixmap is named
        if (damageEvent_ != 0) {
            damage_ = xcb_generate_id(c);
            xcb_damage_create(c, damage_, window_, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
        }
    }

    // The readers assume four bytes per pixel throughout, so any other layout is refused before
    // the first frame.
    void checkPixelFormat(std::uint8_t depth) {
        const xcb_setup_t* setup = xcb_get_setup(connection_.get());
        for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
            if (it.data->depth == depth) {
                if (it.data->bits_per_pixel == 32 && (depth == 24 || depth == 32)) return;
                break;
            }
        }
        throw CaptureError("Graphics capture error: unsupported pixel format (depth " + std::to_string(depth) + ")");
    }

    // Cuts the rectangle to the root window, since the server rejects an image request that
    // reaches beyond it. On a 1920x1080 screen, left -100 and right 1820 become x 0 and width
    // 1820. No overlap gives an all-zero area, which callers test for.
    Area clampToScreen(const DesktopRect& rect) const {
        const std::int64_t right = std::min<std::int64_t>(rect.right, connection_.screen()->width_in_pixels);
        const std::int64_t bottom = std::min<std::int64_t>(rect.bottom, connection_.screen()->height_in_pixels);
        const std::int64_t left = std::max<std::int64_t>(rect.left, 0);
        const std::int64_t top = std::max<std::int64_t>(rect.top, 0);
        if (right <= left || bottom <= top) return {};
        return {left, top, static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)};
    }

    void handleEvent(xcb_generic_event_t* event) {
        // Drops the bit that marks events sent by another client, so these match the same codes.
        const std::uint8_t type = event->response_type & 0x7F;
        if (type == 0) return; // an error of a request without a reply (the window went away meanwhile)
        if (damageEvent_ != 0 && type == damageEvent_) {
            dirty_ = true;
            return;
        }
        if (cursorEvent_ != 0 && type == cursorEvent_) {
            dirty_ = true;
            return;
        }
        if (randrEvent_ != 0 && type == randrEvent_) {
            if (!target_.window) checkMonitor();
            return;
        }
        switch (type) {
        case XCB_DESTROY_NOTIFY:
            if (reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window == window_) closed_ = true;
            break;
        case XCB_UNMAP_NOTIFY:
            if (reinterpret_cast<xcb_unmap_notify_event_t*>(event)->window == window_) {
                // The pixmap belongs to the mapping that just ended. Under a window manager the
                // window may only be minimised, so the session waits for it to be mapped again.
                forgetPixmap();
                if (!managedByWm_) closed_ = true; // nobody could have minimised it
            }
            break;
        case XCB_MAP_NOTIFY:
            if (reinterpret_cast<xcb_map_notify_event_t*>(event)->window == window_) {
                // Mapping gives the window new storage, so the next read() has to name it again.
                forgetPixmap();
                dirty_ = true;
            }
            break;
        case XCB_CONFIGURE_NOTIFY: {
            const auto* configure = reinterpret_cast<xcb_configure_notify_event_t*>(event);
            if (configure->window != window_) break;
            const Area area{configure->border_width, configure->border_width, configure->width, configure->height};
            // A resize allocates a new pixmap, and the old name would go on showing the old
            // contents. A plain move keeps the pixmap but still asks for a frame, because the
            // pointer's place within the picture has changed.
            if (area.width != area_.width || area.height != area_.height) {
                dropNext_ = true;
                forgetPixmap();
            }
            area_ = area;
            dirty_ = true;
            break;
        }
        case XCB_PROPERTY_NOTIFY: {
            const auto* property = reinterpret_cast<xcb_property_notify_event_t*>(event);
            // A window can leave the window manager's list without being destroyed, for example
            // when its program withdraws it. Such a window counts as closed; without a window
            // manager there is no list to judge by.
            if (target_.window && managedByWm_ && property->window == connection_.root() && property->atom == clientListAtom_) {
                const auto managed = x11::managedWindows(connection_);
                if (std::find(managed.begin(), managed.end(), window_) == managed.end()) closed_ = true;
            }
            break;
        }
        default:
            break;
        }
    }

    // A monitor is followed by its RandR name; it is closed when no monitor of that name is left.
    void checkMonitor() {
        std::vector<MonitorDesc> monitors;
        try {
            monitors = x11::listMonitors(connection_);
        } catch (const EnumerationError&) {
            return; // judged again at the next check
        }
        const auto found = std::find_if(monitors.begin(), monitors.end(),
                                        [this](const MonitorDesc& m) { return m.handle == target_.monitorHandle; });
        // A monitor that is still listed but has no rectangle shows no picture, so it ends the
        // session like a missing one.
        if (found == monitors.end() || !found->rect) {
            closed_ = true;
            return;
        }
        const Area area = clampToScreen(*found->rect);
        if (area.width < 1 || area.height < 1) {
            closed_ = true;
            return;
        }
        // A move from x 0 to x 1920 at the same size only asks for a new picture. A change from
        // 1920 to 2560 pixels in width also drops the first frame.
        if (!(area == area_)) {
            if (area.width != area_.width || area.height != area_.height) dropNext_ = true;
            area_ = area;
            dirty_ = true;
        }
    }

    // Gives up this client's name for the pixmap, not the window's contents. The zero makes the
    // next read() name the current one.
    void forgetPixmap() {
        if (pixmap_ != 0) xcb_free_pixmap(connection_.get(), pixmap_);
        pixmap_ = 0;
    }

    // Catches pointer motion, which raises no event here. read() stores the position it painted in
    // the same fields, so a pointer that has rested since the last picture does not count as
    // moved.
    bool pointerMoved() {
        if (!cursor_.available()) return false;
        if (!cursor_.fetch()) return false;
        const bool moved = cursor_.rootX() != lastPointerX_ || cursor_.rootY() != lastPointerY_ || cursor_.serial() != lastSerial_;
        lastPointerX_ = cursor_.rootX();
        lastPointerY_ = cursor_.rootY();
        lastSerial_ = cursor_.serial();
        return moved;
    }

    // FrameSource: the pixels of the current picture with the pointer drawn in. A picture that
    // cannot be read right now (a window being resized, unmapped or on another workspace) comes
    // back empty and is skipped; a broken connection ends the capture.
    PixelView read() override {
        xcb_connection_t* c = connection_.get();
        std::int64_t originX = area_.x;
        std::int64_t originY = area_.y;
        xcb_drawable_t source = drawable_;
        std::int16_t sx = static_cast<std::int16_t>(area_.x);
        std::int16_t sy = static_cast<std::int16_t>(area_.y);
        if (target_.window) {
            // Named on first use and kept until a resize, an unmap or a failed read drops it.
            // Naming fails while the window is not viewable; pixmap_ then stays 0 and the next
            // read tries again.
            if (redirected_ && pixmap_ == 0) {
                const xcb_pixmap_t pixmap = xcb_generate_id(c);
                xcb_generic_error_t* error = xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, window_, pixmap));
                if (error != nullptr) {
                    std::free(error);
                    return {};
                }
                pixmap_ = pixmap;
            }
            source = redirected_ ? pixmap_ : window_;
            // Read directly, the window has its origin inside the border, so the border offset
            // applies to the pixmap only.
            if (!redirected_) sx = sy = 0;
            // The request goes out before the cursor's and its reply is collected after, so the
            // two need not wait for each other. The reply gives the window's place on the root,
            // which is needed to put the pointer at the right spot in the picture.
            const auto translate = xcb_translate_coordinates(c, window_, connection_.root(), 0, 0);
            cursor_.request();
            Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(c, translate, nullptr));
            if (!origin) return {};
            originX = origin->dst_x;
            originY = origin->dst_y;
        } else {
            cursor_.request();
        }
        const std::size_t bytes = std::size_t{area_.width} * area_.height * 4;
        PixelView view;
        if (useShm_ && shared_.reserve(bytes)) {
            xcb_generic_error_t* error = nullptr;
            // The server writes the pixels into the segment before it replies, so the reply is the
            // signal that they are complete.
            Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
                c,
                xcb_shm_get_image(c, source, sx, sy, static_cast<std::uint16_t>(area_.width),
                                  static_cast<std::uint16_t>(area_.height), ~0U, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                  shared_.segment(), 0),
                &error));
            if (!reply) {
                std::free(error);
                cursor_.fetch();
                if (connection_.broken()) throw CaptureError("Graphics capture error: the X server closed the connection");
                // The name may refer to storage the window no longer uses, so it is dropped and
                // the next read asks for a fresh one.
                forgetPixmap();
                return {};
            }
            view.data = shared_.data();
        } else {
            xcb_generic_error_t* error = nullptr;
            // Kept in a member because the view points into this reply; it stays valid until the
            // next read replaces it.
            image_.reset(xcb_get_image_reply(c,
                                             xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, source, sx, sy,
                                                           static_cast<std::uint16_t>(area_.width),
                                                           static_cast<std::uint16_t>(area_.height), ~0U),
                                             &error));
            // A reply shorter than the computed size counts as a failure, since scaling and
            // painting would otherwise run past its end.
            if (!image_ || static_cast<std::size_t>(xcb_get_image_data_length(image_.get())) < bytes) {
                std::free(error);
                cursor_.fetch();
                if (connection_.broken()) throw CaptureError("Graphics capture error: the X server closed the connection");
                forgetPixmap();
                return {};
            }
            view.data = xcb_get_image_data(image_.get());
        }
        view.width = area_.width;
        view.height = area_.height;
        view.stride = std::size_t{area_.width} * 4;
        view.bytes = bytes;
        // Done before the pointer is painted, so restoring the desktop cannot erase it. A window
        // is read from its own contents and skips this step.
        if (!target_.window) // the host's own ink overlays never feed back into a monitor's picture
            exclusions_.restore(const_cast<std::uint8_t*>(view.data), view.stride, area_.x, area_.y, area_.width, area_.height);
        if (cursor_.fetch()) {
            cursor_.paint(const_cast<std::uint8_t*>(view.data), view.width, view.height, view.stride, originX, originY);
            lastPointerX_ = cursor_.rootX();
            lastPointerY_ = cursor_.rootY();
            lastSerial_ = cursor_.serial();
        }
        return view;
    }

    const CaptureTarget target_;
    const std::chrono::milliseconds interval_;
    // Shared ownership keeps the descriptor open for a stopping thread that still holds the
    // wake-up after the stream is destroyed.
    const std::shared_ptr<EventfdWakeup> wakeup_;
    // Must stay above the members that take a reference to it: they are built after it and
    // destroyed before it.
    Connection connection_;
    SharedImage shared_;
    x11::CursorPainter cursor_;
    x11::ExclusionPainter exclusions_{connection_};
    Reply<xcb_get_image_reply_t> image_;
    bool useShm_ = false;
    std::uint8_t damageEvent_ = 0;
    std::uint8_t randrEvent_ = 0;
    std::uint8_t cursorEvent_ = 0;
    xcb_damage_damage_t damage_ = 0;
    xcb_window_t window_ = 0;
    xcb_drawable_t drawable_ = 0;
    // 0 while no pixmap is named; filled by read() and cleared by forgetPixmap().
    xcb_pixmap_t pixmap_ = 0;
    xcb_atom_t clientListAtom_ = XCB_ATOM_NONE;
    // Set only when redirection was requested; decides whether read() uses the pixmap and whether
    // the destructor undoes the redirection.
    bool redirected_ = false;
    bool managedByWm_ = false;
    Area area_;
    bool dirty_ = true;
    bool dropNext_ = false;
    bool closed_ = false;
    // Outside the root window, so the first pointer position fetched differs from it.
    std::int32_t lastPointerX_ = -1;
    std::int32_t lastPointerY_ = -1;
    std::uint32_t lastSerial_ = 0;
};

// Holds no state: each open() builds a stream with its own connection, so sessions share nothing
// through the backend.
class X11CaptureBackend final : public CaptureBackend {
public:
    std::unique_ptr<CaptureStream> open(const CaptureTarget& target, std::chrono::milliseconds interval) override {
        return std::make_unique<X11CaptureStream>(target, interval);
    }
};

} // namespace

std::unique_ptr<CaptureBackend> makePlatformCaptureBackend() {
    return std::make_unique<X11CaptureBackend>();
}

} // namespace kelvra
