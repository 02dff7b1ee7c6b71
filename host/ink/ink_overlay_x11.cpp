// Ink overlay windows on X11: override-redirect (the window manager never manages, focuses or lists
// them), raised above everything, with an empty input shape (XFixes) so every pointer event goes to
// what lies below. With a compositing manager running (an owner of _NET_WM_CM_S<screen>) the window
// has a 32-bit ARGB visual and the compositor blends it per pixel; without one, a bounding shape
// made from the painted pixels shows only the strokes. The picture is the window's background
// pixmap, so the server repaints exposures by itself.
//
// While any overlay exists, the root's subwindows are redirected (automatic Composite) on the
// overlays' own connection, before the first overlay maps: every window then keeps its own ink-free
// pixels, from which the host's monitor capture rebuilds what the ink covers. A compositing manager
// already keeps every window in its own pixmap; redirecting again on top of it, and releasing that
// when the last overlay goes, left the next overlay unpainted, so with one running nothing is toggled.
#include "ink/ink_overlay.h"
#include "screen/x11_helpers.h"

#include <xcb/composite.h>
#include <xcb/shape.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace kelvra {
namespace {

using x11::Connection;
using x11::Reply;

constexpr std::string_view kOverlayName = "KelvraVidInk";

int screenNumberOf(const Connection& connection) {
    int index = 0;
    for (auto it = xcb_setup_roots_iterator(xcb_get_setup(connection.get())); it.rem > 0;
         xcb_screen_next(&it), ++index) {
        if (it.data->root == connection.root()) return index;
    }
    return 0;
}

std::optional<xcb_visualid_t> argbVisual(const xcb_screen_t* screen) {
    for (auto depth = xcb_screen_allowed_depths_iterator(screen); depth.rem > 0; xcb_depth_next(&depth)) {
        if (depth.data->depth != 32) continue;
        for (auto v = xcb_depth_visuals_iterator(depth.data); v.rem > 0; xcb_visualtype_next(&v)) {
            if (v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR && v.data->red_mask == 0xFF0000U)
                return v.data->visual_id;
        }
    }
    return std::nullopt;
}

// Row runs of painted pixels (alpha above 0), one band per row: the bounding shape.
std::vector<xcb_rectangle_t> paintedRuns(const InkImage& image) {
    std::vector<xcb_rectangle_t> runs;
    const int width = image.width();
    for (int y = 0; y < image.height(); ++y) {
        const auto* row =
            reinterpret_cast<const std::uint32_t*>(image.data() + static_cast<std::ptrdiff_t>(y) * image.stride());
        int x = 0;
        while (x < width) {
            while (x < width && (row[x] >> 24) == 0) ++x;
            const int start = x;
            while (x < width && (row[x] >> 24) != 0) ++x;
            if (x > start)
                runs.push_back({static_cast<std::int16_t>(start), static_cast<std::int16_t>(y),
                                static_cast<std::uint16_t>(x - start), 1});
        }
    }
    return runs;
}

// Without a compositor nothing blends: a painted pixel shows its stroke's full colour.
std::vector<std::uint8_t> unpremultiplied(const InkImage& image) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(image.stride()) * image.height());
    for (int y = 0; y < image.height(); ++y) {
        const auto* in =
            reinterpret_cast<const std::uint32_t*>(image.data() + static_cast<std::ptrdiff_t>(y) * image.stride());
        auto* row = out.data() + static_cast<std::ptrdiff_t>(y) * image.stride();
        for (int x = 0; x < image.width(); ++x) {
            const std::uint32_t p = in[x];
            const std::uint32_t a = p >> 24;
            if (a == 0) continue;
            for (int c = 0; c < 3; ++c) {
                const std::uint32_t v = (p >> (8 * c)) & 0xFFU;
                row[4 * x + c] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255U, (v * 255U + a / 2) / a));
            }
            row[4 * x + 3] = 0xFF;
        }
    }
    return out;
}

class X11InkOverlayPlatform;

class X11InkWindow final : public InkOverlayWindow {
public:
    X11InkWindow(X11InkOverlayPlatform& platform, xcb_window_t window, std::uint8_t depth)
        : platform_(platform), window_(window), depth_(depth) {}
    ~X11InkWindow() override;
    X11InkWindow(const X11InkWindow&) = delete;
    X11InkWindow& operator=(const X11InkWindow&) = delete;

    bool present(const InkImage& image, std::int64_t x, std::int64_t y) override;
    void reassert(const InkBounds& bounds) override;
    std::uint64_t handle() const override { return window_; }

private:
    X11InkOverlayPlatform& platform_;
    const xcb_window_t window_;
    const std::uint8_t depth_;
};

class X11InkOverlayPlatform final : public InkOverlayPlatform {
public:
    std::unique_ptr<InkOverlayWindow> create(const InkBounds& bounds) override {
        if (!connect()) return nullptr;
        // Errors of earlier requests that nobody waited for (a destroyed overlay, the redirection
        // released with it) belong to them, not to this window.
        settled();
        xcb_connection_t* c = connection_->get();
        const xcb_screen_t* screen = connection_->screen();
        const bool compositor = compositorRunning();
        if (windows_ == 0 && !compositor) { // before the first overlay maps: every window keeps its ink-free pixels
            xcb_composite_redirect_subwindows(c, connection_->root(), XCB_COMPOSITE_REDIRECT_AUTOMATIC);
            redirected_ = true;
        }
        const std::optional<xcb_visualid_t> argb = compositor ? argbVisual(screen) : std::nullopt;
        const std::uint8_t depth = argb ? 32 : screen->root_depth;
        const xcb_visualid_t visual = argb ? *argb : screen->root_visual;
        xcb_colormap_t colormap = screen->default_colormap;
        if (argb) {
            colormap = xcb_generate_id(c);
            xcb_create_colormap(c, XCB_COLORMAP_ALLOC_NONE, colormap, connection_->root(), visual);
        }
        const xcb_window_t window = xcb_generate_id(c);
        // Value order follows the mask bits: back pixel, border pixel, override-redirect, colormap.
        const std::uint32_t values[] = {0, 0, 1, colormap};
        xcb_generic_error_t* error = xcb_request_check(
            c, xcb_create_window_checked(
                   c, depth, window, connection_->root(), static_cast<std::int16_t>(bounds.x),
                   static_cast<std::int16_t>(bounds.y), static_cast<std::uint16_t>(bounds.width),
                   static_cast<std::uint16_t>(bounds.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, visual,
                   XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_COLORMAP, values));
        if (argb) xcb_free_colormap(c, colormap); // the window keeps it
        if (error != nullptr) {
            std::free(error);
            releaseRedirection();
            return nullptr;
        }
        ++windows_;
        auto overlay = std::make_unique<X11InkWindow>(*this, window, depth);
        const std::string className = std::string(kOverlayName) + '\0' + std::string(kOverlayName) + '\0';
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                            static_cast<std::uint32_t>(kOverlayName.size()), kOverlayName.data());
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                            static_cast<std::uint32_t>(className.size()), className.data());
        // Click-through: an empty input shape.
        const xcb_xfixes_region_t empty = xcb_generate_id(c);
        xcb_xfixes_create_region(c, empty, 0, nullptr);
        xcb_xfixes_set_window_shape_region(c, window, XCB_SHAPE_SK_INPUT, 0, 0, empty);
        xcb_xfixes_destroy_region(c, empty);
        if (!settled()) return nullptr; // `overlay` destroys the window
        return overlay;
    }

    xcb_connection_t* get() const { return connection_->get(); }

    bool compositorRunning() {
        if (cmSelection_ == XCB_ATOM_NONE)
            cmSelection_ = connection_->atom("_NET_WM_CM_S" + std::to_string(screenNumberOf(*connection_)));
        xcb_connection_t* c = connection_->get();
        Reply<xcb_get_selection_owner_reply_t> owner(
            xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, cmSelection_), nullptr));
        return owner && owner->owner != XCB_WINDOW_NONE;
    }

    // Waits for the server to have handled every request so far; false when one of them failed.
    bool settled() {
        xcb_connection_t* c = connection_->get();
        Reply<xcb_get_input_focus_reply_t> sync(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        bool failed = !sync;
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
            if (event->response_type == 0) failed = true;
            std::free(event);
        }
        return !failed && !connection_->broken();
    }

    // After a window's destroy request: sends it (and the release of the redirection with the last one).
    void windowGone() {
        --windows_;
        releaseRedirection();
        if (connection_ && !connection_->broken()) xcb_flush(connection_->get());
    }

private:
    bool connect() {
        if (connection_ && !connection_->broken()) return true;
        try {
            connection_.emplace();
        } catch (const EnumerationError&) {
            connection_.reset();
            return false;
        }
        windows_ = 0;
        redirected_ = false;
        cmSelection_ = XCB_ATOM_NONE;
        Reply<xcb_xfixes_query_version_reply_t> fixes(xcb_xfixes_query_version_reply(
            connection_->get(), xcb_xfixes_query_version(connection_->get(), 2, 0), nullptr));
        Reply<xcb_composite_query_version_reply_t> composite(xcb_composite_query_version_reply(
            connection_->get(), xcb_composite_query_version(connection_->get(), 0, 2), nullptr));
        if (!fixes || fixes->major_version < 2 || !composite) {
            connection_.reset();
            return false;
        }
        return true;
    }

    void releaseRedirection() {
        if (windows_ == 0 && redirected_ && connection_ && !connection_->broken()) {
            redirected_ = false;
            xcb_composite_unredirect_subwindows(connection_->get(), connection_->root(),
                                                XCB_COMPOSITE_REDIRECT_AUTOMATIC);
            xcb_flush(connection_->get());
        }
    }

    std::optional<Connection> connection_;
    xcb_atom_t cmSelection_ = XCB_ATOM_NONE;
    int windows_ = 0;
    bool redirected_ = false;
};

X11InkWindow::~X11InkWindow() {
    xcb_destroy_window(platform_.get(), window_);
    platform_.windowGone(); // flushes
}

bool X11InkWindow::present(const InkImage& image, std::int64_t x, std::int64_t y) {
    xcb_connection_t* c = platform_.get();
    const int width = image.width();
    const int height = image.height();
    // A 32-bit window blends premultiplied pixels under a compositor; without one every painted
    // pixel is shown opaque, so it carries its stroke's full colour.
    const bool blend = depth_ == 32 && platform_.compositorRunning();
    std::vector<std::uint8_t> opaque;
    const std::uint8_t* pixels = image.data();
    if (!blend) {
        opaque = unpremultiplied(image);
        pixels = opaque.data();
    }

    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    xcb_create_pixmap(c, depth_, pixmap, window_, static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(height));
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, pixmap, 0, nullptr);
    const std::size_t rowBytes = static_cast<std::size_t>(image.stride());
    const std::size_t maxBytes = std::size_t{xcb_get_maximum_request_length(c)} * 4 - 64;
    const int rowsPerPut = static_cast<int>(std::max<std::size_t>(1, maxBytes / rowBytes));
    for (int row = 0; row < height; row += rowsPerPut) {
        const int rows = std::min(rowsPerPut, height - row);
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(rows), 0, static_cast<std::int16_t>(row), 0, depth_,
                      static_cast<std::uint32_t>(rowBytes * rows), pixels + rowBytes * static_cast<std::size_t>(row));
    }
    xcb_free_gc(c, gc);
    if (!platform_.settled()) {
        xcb_free_pixmap(c, pixmap);
        return false;
    }
    if (blend) {
        xcb_shape_mask(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, window_, 0, 0, XCB_PIXMAP_NONE);
    } else {
        const std::vector<xcb_rectangle_t> runs = paintedRuns(image);
        xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_YX_BANDED, window_, 0, 0,
                             static_cast<std::uint32_t>(runs.size()), runs.data());
    }
    xcb_change_window_attributes(c, window_, XCB_CW_BACK_PIXMAP, &pixmap);
    xcb_free_pixmap(c, pixmap); // the window keeps its background
    reassert({x, y, width, height});
    xcb_clear_area(c, 0, window_, 0, 0, 0, 0);
    return platform_.settled();
}

void X11InkWindow::reassert(const InkBounds& bounds) {
    xcb_connection_t* c = platform_.get();
    const std::uint32_t values[] = {static_cast<std::uint32_t>(bounds.x), static_cast<std::uint32_t>(bounds.y),
                                    static_cast<std::uint32_t>(bounds.width), static_cast<std::uint32_t>(bounds.height),
                                    XCB_STACK_MODE_ABOVE};
    xcb_configure_window(c, window_,
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                             XCB_CONFIG_WINDOW_HEIGHT | XCB_CONFIG_WINDOW_STACK_MODE,
                         values);
    xcb_map_window(c, window_);
    xcb_flush(c);
}

} // namespace

std::unique_ptr<InkOverlayPlatform> makePlatformInkOverlays() { return std::make_unique<X11InkOverlayPlatform>(); }

} // namespace kelvra
