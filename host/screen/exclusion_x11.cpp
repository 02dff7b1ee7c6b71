#include "screen/exclusion_x11.h"

#include "screen/capture_exclusions.h"

#include <algorithm>
#include <cstring>

namespace kelvra::x11 {
namespace {

struct Box {
    std::int64_t left = 0, top = 0, right = 0, bottom = 0;
    bool empty() const { return right <= left || bottom <= top; }
    Box meet(const Box& o) const {
        return {std::max(left, o.left), std::max(top, o.top), std::min(right, o.right), std::min(bottom, o.bottom)};
    }
};

struct Below {
    xcb_drawable_t drawable = 0;
    Box box; // its pixels on the desktop
};

// Copies the part `part` of `drawable` (whose pixel (0, 0) sits at `corner` on the desktop) into the frame.
void copyInto(xcb_connection_t* c, xcb_drawable_t drawable, std::int64_t cornerX, std::int64_t cornerY, const Box& part,
              std::uint8_t* frame, std::size_t stride, std::int64_t originX, std::int64_t originY) {
    const auto w = static_cast<std::uint16_t>(part.right - part.left);
    const auto h = static_cast<std::uint16_t>(part.bottom - part.top);
    Reply<xcb_get_image_reply_t> image(xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, static_cast<std::int16_t>(part.left - cornerX),
                      static_cast<std::int16_t>(part.top - cornerY), w, h, ~0U),
        nullptr));
    if (!image) return;
    const std::size_t row = std::size_t{w} * 4;
    if (static_cast<std::size_t>(xcb_get_image_data_length(image.get())) < row * h) return;
    const std::uint8_t* data = xcb_get_image_data(image.get());
    for (std::uint16_t y = 0; y < h; ++y) {
        std::memcpy(frame + static_cast<std::size_t>(part.top - originY + y) * stride +
                        static_cast<std::size_t>(part.left - originX) * 4,
                    data + row * y, row);
    }
}

} // namespace

std::size_t ExclusionPainter::restore(std::uint8_t* frame, std::size_t stride, std::int64_t originX,
                                      std::int64_t originY, std::uint32_t width, std::uint32_t height) {
    const std::vector<ExcludedArea> excluded = CaptureExclusions::instance().current();
    const Box shown{originX, originY, originX + width, originY + height};
    std::vector<Box> areas;
    for (const ExcludedArea& e : excluded) {
        const Box area = Box{e.rect.left, e.rect.top, e.rect.right, e.rect.bottom}.meet(shown);
        if (!area.empty()) areas.push_back(area);
    }
    if (areas.empty()) return 0;

    xcb_connection_t* c = connection_.get();
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, connection_.root()), nullptr));
    if (!tree) return 0;
    // The root's windows, bottom first, but the excluded ones.
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    std::vector<xcb_window_t> candidates;
    for (int i = 0; i < count; ++i) {
        const bool isExcluded = std::any_of(excluded.begin(), excluded.end(),
                                            [&](const ExcludedArea& e) { return e.window == children[i]; });
        if (!isExcluded) candidates.push_back(children[i]);
    }
    std::vector<xcb_get_window_attributes_cookie_t> attributes;
    std::vector<xcb_get_geometry_cookie_t> geometries;
    for (const xcb_window_t w : candidates) {
        attributes.push_back(xcb_get_window_attributes(c, w));
        geometries.push_back(xcb_get_geometry(c, w));
    }
    std::vector<Below> below;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        Reply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(c, attributes[i], nullptr));
        Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, geometries[i], nullptr));
        if (!a || !g || a->map_state != XCB_MAP_STATE_VIEWABLE || a->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT) continue;
        if (g->depth != 24 && g->depth != 32) continue;
        const std::int64_t x = std::int64_t{g->x} + g->border_width;
        const std::int64_t y = std::int64_t{g->y} + g->border_width;
        below.push_back({candidates[i], Box{x, y, x + g->width, y + g->height}});
    }

    if (rootPixmapAtom_ == XCB_ATOM_NONE) rootPixmapAtom_ = connection_.atom("_XROOTPMAP_ID");
    xcb_pixmap_t background = XCB_PIXMAP_NONE;
    if (const auto property = takeProperty(c, requestProperty(c, connection_.root(), rootPixmapAtom_, 1));
        property && property->type == XCB_ATOM_PIXMAP && !property->values32().empty()) {
        background = property->values32()[0];
    }

    for (const Box& area : areas) {
        if (background != XCB_PIXMAP_NONE) copyInto(c, background, 0, 0, area, frame, stride, originX, originY);
        for (const Below& window : below) {
            const Box part = area.meet(window.box);
            if (!part.empty())
                copyInto(c, window.drawable, window.box.left, window.box.top, part, frame, stride, originX, originY);
        }
    }
    return areas.size();
}

} // namespace kelvra::x11
