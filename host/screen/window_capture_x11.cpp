// A window on X11, read through the Composite extension (so that covered parts are captured too) or,
// without it, straight from the window. The window is closed when it is destroyed, leaves the window
// manager's client list, or is unmapped where no window manager could have minimised it.
#include "screen/capture_x11.h"

#include <xcb/composite.h>

#include <algorithm>
#include <cstdlib>

namespace kelvra::x11 {
namespace {

// Events keep the picture state up to date, and prepareRead() names the window's off-screen pixmap
// only when a read needs it. A non-zero pixmap_ was named after the last unmap, map, resize or
// failed read; each of these drops it, because the window may no longer draw into the old pixmap.
class WindowCapture final : public CaptureItem {
public:
    WindowCapture(Connection& connection, const CaptureTarget& target, PictureState& state)
        : connection_(connection), window_(static_cast<xcb_window_t>(target.windowHandle)) {
        xcb_connection_t* c = connection_.get();
        const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        // Waiting for the result of this request finds a window that is already destroyed. Without
        // the mask the unmap, map, configure and destroy events would not arrive.
        xcb_generic_error_t* error =
            xcb_request_check(c, xcb_change_window_attributes_checked(c, window_, XCB_CW_EVENT_MASK, &mask));
        if (error != nullptr) {
            std::free(error);
            throw CaptureError("Graphics capture error: the window is gone");
        }
        // Client list updates arrive as property changes on the root window, so the root is
        // watched besides the window itself.
        const std::uint32_t rootMask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(c, connection_.root(), XCB_CW_EVENT_MASK, &rootMask);
        managedByWm_ = hasWindowManager(connection_);
        clientListAtom_ = connection_.atom("_NET_CLIENT_LIST");

        Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, window_), nullptr));
        if (!geometry) throw CaptureError("Graphics capture error: the window is gone");
        checkPixelFormat(connection_, geometry->depth);
        // The pixmap of a redirected window includes its border, so the content starts at the
        // border width: a 5 pixel border around 800x600 gives {5, 5, 800, 600}.
        state.area = Area{geometry->border_width, geometry->border_width, geometry->width, geometry->height};

        const xcb_query_extension_reply_t* composite = xcb_get_extension_data(c, &xcb_composite_id);
        if (composite != nullptr && composite->present != 0) {
            Reply<xcb_composite_query_version_reply_t> version(
                xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 2), nullptr));
            // Naming a window pixmap needs Composite 0.2; with an older version redirected_ stays
            // false and reads go to the window itself.
            if (version && (version->major_version > 0 || version->minor_version >= 2)) {
                xcb_composite_redirect_window(c, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
                redirected_ = true;
            }
        }
    }

    ~WindowCapture() override {
        xcb_connection_t* c = connection_.get();
        // A broken connection carries no more requests, and the server frees a client's pixmaps
        // and redirections when the client goes.
        if (connection_.broken()) return;
        if (pixmap_ != 0) xcb_free_pixmap(c, pixmap_);
        if (redirected_) xcb_composite_unredirect_window(c, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    }

    WindowCapture(const WindowCapture&) = delete;
    WindowCapture& operator=(const WindowCapture&) = delete;

    xcb_drawable_t damageTarget() const override { return window_; }

    void handleEvent(xcb_generic_event_t* event, std::uint8_t type, PictureState& state) override {
        switch (type) {
        case XCB_DESTROY_NOTIFY:
            if (reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window == window_) state.closed = true;
            break;
        case XCB_UNMAP_NOTIFY:
            if (reinterpret_cast<xcb_unmap_notify_event_t*>(event)->window == window_) {
                forgetPixmap();
                if (!managedByWm_) state.closed = true; // nobody could have minimised it
            }
            break;
        case XCB_MAP_NOTIFY:
            if (reinterpret_cast<xcb_map_notify_event_t*>(event)->window == window_) {
                forgetPixmap();
                state.dirty = true;
            }
            break;
        case XCB_CONFIGURE_NOTIFY: {
            const auto* configure = reinterpret_cast<xcb_configure_notify_event_t*>(event);
            if (configure->window != window_) break;
            const Area area{configure->border_width, configure->border_width, configure->width, configure->height};
            // Only a new size drops the pixmap: growing from 800x600 to 800x650 enters this
            // branch, while a plain move keeps the pixmap and just marks the picture dirty.
            if (area.width != state.area.width || area.height != state.area.height) {
                state.dropNext = true;
                forgetPixmap();
            }
            state.area = area;
            state.dirty = true;
            break;
        }
        case XCB_PROPERTY_NOTIFY: {
            const auto* property = reinterpret_cast<xcb_property_notify_event_t*>(event);
            // Changes to other root properties land here too, so the list is fetched only when the
            // client list itself changed.
            if (managedByWm_ && property->window == connection_.root() && property->atom == clientListAtom_) {
                const auto managed = managedWindows(connection_);
                if (std::find(managed.begin(), managed.end(), window_) == managed.end()) state.closed = true;
            }
            break;
        }
        default:
            break;
        }
    }

    void recheck(PictureState&) override {}

    // A window being resized, unmapped or on another workspace may have no picture right now.
    std::optional<ReadRegion> prepareRead(const PictureState& state, CursorPainter& cursor) override {
        xcb_connection_t* c = connection_.get();
        if (redirected_ && pixmap_ == 0) {
            // Naming fails while the window is not viewable. The id goes into pixmap_ only after
            // success, so the next call tries again and forgetPixmap() does not free an id that
            // was never a pixmap.
            const xcb_pixmap_t pixmap = xcb_generate_id(c);
            xcb_generic_error_t* error =
                xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, window_, pixmap));
            if (error != nullptr) {
                std::free(error);
                return std::nullopt;
            }
            pixmap_ = pixmap;
        }
        ReadRegion region;
        region.drawable = redirected_ ? pixmap_ : window_;
        // A named pixmap starts at the outer corner of the border, a window drawable at its
        // content, hence the offset in the first case only.
        region.x = redirected_ ? static_cast<std::int16_t>(state.area.x) : std::int16_t{0};
        region.y = redirected_ ? static_cast<std::int16_t>(state.area.y) : std::int16_t{0};
        // The request is sent first and its reply read after cursor.request(), so one wait can
        // serve both.
        const auto translate = xcb_translate_coordinates(c, window_, connection_.root(), 0, 0);
        cursor.request();
        Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(c, translate, nullptr));
        if (!origin) return std::nullopt;
        region.rootX = origin->dst_x;
        region.rootY = origin->dst_y;
        return region;
    }

    // The next prepareRead() then names a fresh pixmap instead of reading the same one again.
    void readFailed() override { forgetPixmap(); }

private:
    // Zero means no pixmap, so a second call does nothing and the next redirected read names a new
    // one.
    void forgetPixmap() {
        if (pixmap_ != 0) xcb_free_pixmap(connection_.get(), pixmap_);
        pixmap_ = 0;
    }

    Connection& connection_;
    const xcb_window_t window_;
    xcb_pixmap_t pixmap_ = 0;
    xcb_atom_t clientListAtom_ = XCB_ATOM_NONE;
    bool redirected_ = false;
    bool managedByWm_ = false;
};

} // namespace

std::unique_ptr<CaptureItem> openWindowCapture(Connection& connection, const CaptureTarget& target,
                                               PictureState& state) {
    return std::make_unique<WindowCapture>(connection, target, state);
}

} // namespace kelvra::x11
