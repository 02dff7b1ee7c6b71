// Ink overlay windows on X11: override-redirect (the window manager never manages, focuses or lists
// them), raised above everything, with an empty input shape (XFixes) so every pointer event goes to
// what lies below. With a compositing manager running (an owner of _NET_WM_CM_S<screen>) the window
// has a 32-bit ARGB visual and the compositor blends it per pixel; without one, a bounding shape
// made from the painted pixels shows only the strokes. The picture is the window's background
// pixmap, so the server repaints exposures by itself; the pixmap is kept while the size stays, and a
// redraw sends only the rows' spans that the new or the previous picture painted.
//
// While any overlay exists, the root's subwindows are redirected (automatic Composite) on the
// overlays' own connection, before the first overlay maps: every window then keeps its own ink-free
// pixels, from which the host's monitor capture rebuilds what the ink covers. A compositing manager
// already keeps every window in its own pixmap; redirecting again on top of it, and releasing that
// when the last overlay goes, left the next overlay unpainted, so with one running nothing is toggled.
#include "ink/ink_overlay_linux.h"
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

// Rows of a picture with the runs of pixels marked in them, handed back row by row as spans of
// whole tiles (kTile columns): marking costs one store per tile, and the spans come sorted and
// joined however the runs overlapped. Everything outside the spans is unmarked.
class MarkedSpans {
public:
    static constexpr int kTile = 32;

    void reset(int width, int height) {
        width_ = width;
        height_ = height;
        tiles_ = (width + kTile - 1) / kTile;
        const std::size_t size = static_cast<std::size_t>(tiles_) * static_cast<std::size_t>(height);
        if (marks_.size() != size) marks_.assign(size, 0);
        firstRow_ = height;
        endRow_ = 0;
    }

    void mark(const std::vector<InkRun>& runs) {
        for (const InkRun& run : runs) {
            if (run.count <= 0 || run.y < 0 || run.y >= height_ || run.x < 0 || run.x + run.count > width_) continue;
            std::uint8_t* row = marks_.data() + static_cast<std::size_t>(run.y) * static_cast<std::size_t>(tiles_);
            const int first = run.x / kTile, last = (run.x + run.count - 1) / kTile;
            std::memset(row + first, 1, static_cast<std::size_t>(last - first + 1));
            firstRow_ = std::min(firstRow_, run.y);
            endRow_ = std::max(endRow_, run.y + 1);
        }
    }

    // Calls span(y, x, count) for every span, top to bottom and left to right, spans of a row less
    // than `join` pixels apart made one; the marks are cleared on the way.
    template <typename Span> void drain(int join, Span&& span) {
        for (int y = firstRow_; y < endRow_; ++y) {
            std::uint8_t* row = marks_.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(tiles_);
            int from = -1, to = 0; // the span being joined, in pixels
            for (int t = 0; t < tiles_; ++t) {
                if (row[t] == 0) continue;
                row[t] = 0;
                const int start = t * kTile;
                const int end = std::min(width_, start + kTile);
                if (from >= 0 && start - to < join) {
                    to = end;
                    continue;
                }
                if (from >= 0) span(y, from, to - from);
                from = start;
                to = end;
            }
            if (from >= 0) span(y, from, to - from);
        }
        firstRow_ = height_;
        endRow_ = 0;
    }

private:
    int width_ = 0, height_ = 0, tiles_ = 0, firstRow_ = 0, endRow_ = 0;
    std::vector<std::uint8_t> marks_;
};

// v × 255 / a rounded, for every alpha a and premultiplied channel value v (at most 255).
class Unpremultiply {
public:
    Unpremultiply() : table_(256 * 256) {
        for (std::uint32_t a = 1; a < 256; ++a)
            for (std::uint32_t v = 0; v < 256; ++v)
                table_[a * 256 + v] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255U, (v * 255U + a / 2) / a));
    }
    // Without a compositor nothing blends: a painted pixel shows its stroke's full colour, opaque;
    // an unpainted one is 0. Row y's pixels from column `from` on; the runs of painted pixels are
    // added to `shape`. Unpainted pixels (all 0) are skipped four at a time, and a stroke's inside
    // repeats one value, so the last conversion is kept.
    void row(const std::uint32_t* in, std::uint32_t* out, int y, int from, int count,
             std::vector<xcb_rectangle_t>& shape) const {
        std::uint32_t lastIn = 0, lastOut = 0;
        int runStart = -1;
        const auto endRun = [&](int x) {
            if (runStart < 0) return;
            shape.push_back({static_cast<std::int16_t>(from + runStart), static_cast<std::int16_t>(y),
                             static_cast<std::uint16_t>(x - runStart), 1});
            runStart = -1;
        };
        const auto one = [&](int x) {
            const std::uint32_t p = in[x];
            if ((p >> 24) == 0) {
                endRun(x);
                out[x] = 0;
                return;
            }
            if (runStart < 0) runStart = x;
            if (p != lastIn) {
                const std::uint8_t* t = table_.data() + (p >> 24) * 256;
                lastIn = p;
                lastOut = 0xFF000000U | (std::uint32_t{t[(p >> 16) & 0xFFU]} << 16) |
                          (std::uint32_t{t[(p >> 8) & 0xFFU]} << 8) | t[p & 0xFFU];
            }
            out[x] = lastOut;
        };
        int x = 0;
        for (; x + 4 <= count; x += 4) {
            std::uint64_t pair[2];
            std::memcpy(pair, in + x, sizeof pair);
            if ((pair[0] | pair[1]) == 0) {
                endRun(x);
                std::memset(out + x, 0, sizeof pair);
                continue;
            }
            for (int i = x; i < x + 4; ++i) one(i);
        }
        for (; x < count; ++x) one(x);
        endRun(count);
    }

private:
    std::vector<std::uint8_t> table_;
};

const Unpremultiply& unpremultiply() {
    static const Unpremultiply table;
    return table;
}

const std::uint32_t* pixelRow(const InkImage& image, int y) {
    return reinterpret_cast<const std::uint32_t*>(image.data() + static_cast<std::ptrdiff_t>(y) * image.stride());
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
    // Sends rows of the picture to the pixmap: only the spans marked in changed_. Without a
    // compositor (not `blend`) the pixels go opaque, and the runs of painted pixels they hold are
    // collected in shape_ (every painted pixel lies in a span).
    void upload(const InkImage& image, bool blend);
    // Topmost at `bounds`, mapped; sent with the next flush.
    void place(const InkBounds& bounds);

    X11InkOverlayPlatform& platform_;
    const xcb_window_t window_;
    const std::uint8_t depth_;
    // The window's background, kept at the picture's size: each redraw sends only what changed.
    xcb_pixmap_t pixmap_ = XCB_PIXMAP_NONE;
    xcb_gcontext_t gc_ = 0;
    int pixmapWidth_ = 0, pixmapHeight_ = 0;
    // The picture the pixmap holds (its serial, 0 when unknown) and in which form.
    std::uint64_t shown_ = 0;
    bool shownBlended_ = false;
    MarkedSpans changed_;
    std::vector<InkRun> band_; // the spans of the band being sent
    std::vector<xcb_rectangle_t> exposed_; // the box of each band sent
    std::vector<std::uint32_t> converted_; // rows being sent, without a compositor
    std::vector<xcb_rectangle_t> shape_;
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
    xcb_connection_t* c = platform_.get();
    if (pixmap_ != XCB_PIXMAP_NONE) {
        xcb_free_gc(c, gc_);
        xcb_free_pixmap(c, pixmap_);
    }
    xcb_destroy_window(c, window_);
    platform_.windowGone(); // flushes
}

// Spans of a row less than this many pixels apart go in one request: sending unchanged pixels
// again shows the same picture, and costs less than a request of its own.
constexpr int kJoinedGap = 128;
// Spans are sent, and copied to the window, per band of this many rows.
constexpr int kBandRows = 32;

void X11InkWindow::upload(const InkImage& image, bool blend) {
    xcb_connection_t* c = platform_.get();
    const int width = image.width();
    exposed_.clear();
    shape_.clear();
    // Requests are capped by the server's maximum length; whole rows go several to a request.
    const std::size_t rowBytes = 4 * static_cast<std::size_t>(width);
    const std::size_t maxBytes = std::size_t{xcb_get_maximum_request_length(c)} * 4 - 64;
    const int rowsPerPut = static_cast<int>(std::max<std::size_t>(1, maxBytes / rowBytes));
    const bool rowsContiguous = static_cast<std::size_t>(image.stride()) == rowBytes;
    const auto put = [&](const std::uint32_t* pixels, int x, int y, int columns, int rows) {
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap_, gc_, static_cast<std::uint16_t>(columns),
                      static_cast<std::uint16_t>(rows), static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), 0,
                      depth_, static_cast<std::uint32_t>(columns) * static_cast<std::uint32_t>(rows) * 4,
                      reinterpret_cast<const std::uint8_t*>(pixels));
    };
    // The spans of one band of rows at a time: sent one by one, or, when they cover most of the
    // band's rows, as whole rows in one request (fewer, larger requests; the unchanged pixels sent
    // again show the same picture).
    const auto sendBand = [&] {
        if (band_.empty()) return;
        const int top = band_.front().y, bottom = band_.back().y + 1;
        int left = width, right = 0;
        std::size_t covered = 0;
        for (const InkRun& span : band_) {
            left = std::min(left, span.x);
            right = std::max(right, span.x + span.count);
            covered += static_cast<std::size_t>(span.count);
        }
        if (rowsContiguous && 2 * covered >= static_cast<std::size_t>(bottom - top) * static_cast<std::size_t>(width)) {
            for (int y = top; y < bottom; y += rowsPerPut) {
                const int rows = std::min(rowsPerPut, bottom - y);
                const std::uint32_t* pixels = pixelRow(image, y);
                if (!blend) {
                    converted_.resize(static_cast<std::size_t>(rows) * static_cast<std::size_t>(width));
                    for (int r = 0; r < rows; ++r)
                        unpremultiply().row(pixelRow(image, y + r), converted_.data() + static_cast<std::size_t>(r) * width,
                                            y + r, 0, width, shape_);
                    pixels = converted_.data();
                }
                put(pixels, 0, y, width, rows);
            }
            left = 0;
            right = width;
        } else {
            for (const InkRun& span : band_) {
                const std::uint32_t* pixels = pixelRow(image, span.y) + span.x;
                if (!blend) {
                    converted_.resize(static_cast<std::size_t>(span.count));
                    unpremultiply().row(pixels, converted_.data(), span.y, span.x, span.count, shape_);
                    pixels = converted_.data();
                }
                put(pixels, span.x, span.y, span.count, 1);
            }
        }
        exposed_.push_back({static_cast<std::int16_t>(left), static_cast<std::int16_t>(top),
                            static_cast<std::uint16_t>(right - left), static_cast<std::uint16_t>(bottom - top)});
        band_.clear();
    };
    changed_.drain(kJoinedGap, [&](int y, int x, int count) {
        if (!band_.empty() && y / kBandRows != band_.front().y / kBandRows) sendBand();
        band_.push_back({y, x, count});
    });
    sendBand();
}

bool X11InkWindow::present(const InkImage& image, std::int64_t x, std::int64_t y) {
    xcb_connection_t* c = platform_.get();
    const int width = image.width();
    const int height = image.height();
    // A 32-bit window blends premultiplied pixels under a compositor; without one every painted
    // pixel is shown opaque, so it carries its stroke's full colour.
    const bool blend = depth_ == 32 && platform_.compositorRunning();
    // The pixmap holds the picture this one was painted over, in the same form: only the runs
    // either of them painted differ. Otherwise the whole pixmap starts transparent and gets this
    // picture's runs.
    const bool changesOnly = pixmap_ != XCB_PIXMAP_NONE && pixmapWidth_ == width && pixmapHeight_ == height &&
                             shown_ != 0 && image.replaced() == shown_ && shownBlended_ == blend;
    shown_ = 0; // until this picture is all there
    if (pixmap_ != XCB_PIXMAP_NONE && (pixmapWidth_ != width || pixmapHeight_ != height)) {
        xcb_free_gc(c, gc_);
        xcb_free_pixmap(c, pixmap_);
        pixmap_ = XCB_PIXMAP_NONE;
    }
    if (pixmap_ == XCB_PIXMAP_NONE) {
        pixmap_ = xcb_generate_id(c);
        xcb_create_pixmap(c, depth_, pixmap_, window_, static_cast<std::uint16_t>(width),
                          static_cast<std::uint16_t>(height));
        gc_ = xcb_generate_id(c);
        const std::uint32_t values[] = {0, 0}; // foreground 0 (transparent), no exposure events
        xcb_create_gc(c, gc_, pixmap_, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES, values);
        pixmapWidth_ = width;
        pixmapHeight_ = height;
    }
    if (!changesOnly) {
        const xcb_rectangle_t all{0, 0, static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
        xcb_poly_fill_rectangle(c, pixmap_, gc_, 1, &all);
    }
    changed_.reset(width, height);
    changed_.mark(image.painted());
    if (changesOnly) changed_.mark(image.cleared());
    upload(image, blend);
    if (!platform_.settled()) return false; // the screen still shows the previous picture
    if (blend) {
        // The pixmap is the background before the window shows (set again after drawing into it: a
        // server may take the background as a copy).
        xcb_change_window_attributes(c, window_, XCB_CW_BACK_PIXMAP, &pixmap_);
        xcb_shape_mask(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, window_, 0, 0, XCB_PIXMAP_NONE);
        place({x, y, width, height});
    } else {
        // The bounding shape: the painted pixels. Without a background the server paints nothing
        // where the new shape or the mapping exposes the window: painting a background through a
        // clip of thousands of rectangles (the ink's shape) costs the server the product of both
        // counts, a copy only their sum. Everything those exposures reveal is ink of this picture,
        // inside the spans just sent, and is copied below, in the same write to the server.
        const std::uint32_t none = XCB_BACK_PIXMAP_NONE;
        xcb_change_window_attributes(c, window_, XCB_CW_BACK_PIXMAP, &none);
        xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_YX_BANDED, window_, 0, 0,
                             static_cast<std::uint32_t>(shape_.size()), shape_.data());
        place({x, y, width, height});
        // The pixmap is the background again for whatever the server repaints by itself later.
        xcb_change_window_attributes(c, window_, XCB_CW_BACK_PIXMAP, &pixmap_);
    }
    if (!changesOnly)
        exposed_.assign(1, {0, 0, static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)});
    for (const xcb_rectangle_t& box : exposed_)
        xcb_copy_area(c, pixmap_, window_, gc_, box.x, box.y, box.x, box.y, box.width, box.height);
    if (!platform_.settled()) return false;
    shown_ = image.serial();
    shownBlended_ = blend;
    return true;
}

void X11InkWindow::reassert(const InkBounds& bounds) {
    place(bounds);
    xcb_flush(platform_.get());
}

void X11InkWindow::place(const InkBounds& bounds) {
    xcb_connection_t* c = platform_.get();
    const std::uint32_t values[] = {static_cast<std::uint32_t>(bounds.x), static_cast<std::uint32_t>(bounds.y),
                                    static_cast<std::uint32_t>(bounds.width), static_cast<std::uint32_t>(bounds.height),
                                    XCB_STACK_MODE_ABOVE};
    xcb_configure_window(c, window_,
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                             XCB_CONFIG_WINDOW_HEIGHT | XCB_CONFIG_WINDOW_STACK_MODE,
                         values);
    xcb_map_window(c, window_);
}

} // namespace

std::unique_ptr<InkOverlayPlatform> makeX11InkOverlays() { return std::make_unique<X11InkOverlayPlatform>(); }

} // namespace kelvra
