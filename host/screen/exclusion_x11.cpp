#include "screen/exclusion_x11.h"

#include "screen/capture_exclusions.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <variant>

namespace kelvra::x11 {
namespace {

struct Box {
    std::int64_t left = 0, top = 0, right = 0, bottom = 0;
    bool empty() const { return right <= left || bottom <= top; }
    Box meet(const Box& o) const {
        return {std::max(left, o.left), std::max(top, o.top), std::min(right, o.right), std::min(bottom, o.bottom)};
    }
    bool contains(const Box& o) const {
        return left <= o.left && top <= o.top && o.right <= right && o.bottom <= bottom;
    }
    std::size_t bytes() const { return static_cast<std::size_t>(right - left) * static_cast<std::size_t>(bottom - top) * 4; }
};

// A window below the overlays (or the root's background, as the lowest layer) and where its pixels are.
struct Layer {
    xcb_drawable_t drawable = 0;
    Box box; // its pixels on the desktop
};

// Whether the layers from `above` up together hide all of `part` (boxes cut away one by one).
bool hiddenBy(const Box& part, const std::vector<Layer>& layers, std::size_t above) {
    constexpr std::size_t kMaxPieces = 32; // past this many pieces the part counts as visible
    std::vector<Box> left{part}, next;
    for (std::size_t i = above; i < layers.size() && !left.empty(); ++i) {
        const Box& cut = layers[i].box;
        next.clear();
        for (const Box& p : left) {
            const Box m = p.meet(cut);
            if (m.empty()) {
                next.push_back(p);
                continue;
            }
            if (p.top < m.top) next.push_back({p.left, p.top, p.right, m.top});
            if (m.bottom < p.bottom) next.push_back({p.left, m.bottom, p.right, p.bottom});
            if (p.left < m.left) next.push_back({p.left, m.top, m.left, m.bottom});
            if (m.right < p.right) next.push_back({m.right, m.top, p.right, m.bottom});
        }
        if (next.size() > kMaxPieces) return false;
        std::swap(left, next);
    }
    return left.empty();
}

// One piece of one layer to copy into the frame, and the request reading it.
struct Copy {
    const Layer* layer = nullptr;
    Box part;
    std::size_t offset = 0; // in the shared segment
    std::variant<xcb_shm_get_image_cookie_t, xcb_get_image_cookie_t> cookie;
};

void copyRows(const std::uint8_t* data, const Box& part, std::uint8_t* frame, std::size_t stride,
              std::int64_t originX, std::int64_t originY) {
    const std::size_t row = static_cast<std::size_t>(part.right - part.left) * 4;
    for (std::int64_t y = part.top; y < part.bottom; ++y) {
        std::memcpy(frame + static_cast<std::size_t>(y - originY) * stride +
                        static_cast<std::size_t>(part.left - originX) * 4,
                    data + row * static_cast<std::size_t>(y - part.top), row);
    }
}

} // namespace

ExclusionPainter::ExclusionPainter(Connection& connection) : connection_(connection), shared_(connection) {
    const xcb_query_extension_reply_t* shm = xcb_get_extension_data(connection.get(), &xcb_shm_id);
    useShm_ = shm != nullptr && shm->present != 0;
}

std::size_t ExclusionPainter::restore(std::uint8_t* frame, std::size_t stride, std::int64_t originX,
                                      std::int64_t originY, std::uint32_t width, std::uint32_t height) {
    const std::vector<ExcludedWindow> excluded = CaptureExclusions::instance().current();
    const Box shown{originX, originY, originX + width, originY + height};
    std::vector<Box> areas;
    for (const ExcludedWindow& e : excluded) {
        for (const DesktopRect& r : e.areas) {
            const Box area = Box{r.left, r.top, r.right, r.bottom}.meet(shown);
            if (!area.empty()) areas.push_back(area);
        }
    }
    if (areas.empty()) return 0;

    xcb_connection_t* c = connection_.get();
    if (rootPixmapAtom_ == XCB_ATOM_NONE) rootPixmapAtom_ = connection_.atom("_XROOTPMAP_ID");
    const xcb_query_tree_cookie_t treeCookie = xcb_query_tree(c, connection_.root());
    const xcb_get_property_cookie_t backgroundCookie = requestProperty(c, connection_.root(), rootPixmapAtom_, 1);
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, treeCookie, nullptr));
    if (!tree) {
        xcb_discard_reply(c, backgroundCookie.sequence);
        return 0;
    }
    // The root's windows, bottom first, but the excluded ones.
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    std::vector<xcb_window_t> candidates;
    for (int i = 0; i < count; ++i) {
        const bool isExcluded = std::any_of(excluded.begin(), excluded.end(),
                                            [&](const ExcludedWindow& e) { return e.window == children[i]; });
        if (!isExcluded) candidates.push_back(children[i]);
    }
    std::vector<xcb_get_window_attributes_cookie_t> attributes;
    std::vector<xcb_get_geometry_cookie_t> geometries;
    for (const xcb_window_t w : candidates) {
        attributes.push_back(xcb_get_window_attributes(c, w));
        geometries.push_back(xcb_get_geometry(c, w));
    }
    // Layer 0 is the background; it is filled in below when some area needs it.
    std::vector<Layer> layers(1);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        Reply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(c, attributes[i], nullptr));
        Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, geometries[i], nullptr));
        if (!a || !g || a->map_state != XCB_MAP_STATE_VIEWABLE || a->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT) continue;
        if (g->depth != 24 && g->depth != 32) continue;
        const std::int64_t x = std::int64_t{g->x} + g->border_width;
        const std::int64_t y = std::int64_t{g->y} + g->border_width;
        layers.push_back({candidates[i], Box{x, y, x + g->width, y + g->height}});
    }

    // Per area, the layers that show in it: from the topmost window holding the whole area (or
    // from the background) up, without those that the windows above them hide there.
    std::vector<Copy> copies;
    bool needBackground = false;
    for (const Box& area : areas) {
        std::size_t first = layers.size() - 1;
        while (first > 0 && !layers[first].box.contains(area)) --first;
        for (std::size_t i = first; i < layers.size(); ++i) {
            const Box part = i == 0 ? area : area.meet(layers[i].box);
            if (part.empty() || hiddenBy(part, layers, i + 1)) continue;
            if (i == 0) needBackground = true;
            copies.push_back({&layers[i], part, 0, {}});
        }
    }
    if (needBackground) {
        const auto property = takeProperty(c, backgroundCookie);
        if (property && property->type == XCB_ATOM_PIXMAP && !property->values32().empty()) {
            const xcb_pixmap_t background = property->values32()[0];
            // The root pixmap covers the screen from its corner.
            layers[0] = {background, Box{0, 0, connection_.screen()->width_in_pixels,
                                         connection_.screen()->height_in_pixels}};
        }
    } else {
        xcb_discard_reply(c, backgroundCookie.sequence);
    }
    std::erase_if(copies, [](const Copy& copy) { return copy.layer->drawable == 0 || copy.part.empty(); });
    for (Copy& copy : copies) copy.part = copy.part.meet(copy.layer->box);
    std::erase_if(copies, [](const Copy& copy) { return copy.part.empty(); });

    // Every read is asked for before the first is waited for, so their round trips overlap.
    std::size_t total = 0;
    for (Copy& copy : copies) {
        copy.offset = total;
        total += (copy.part.bytes() + 63) & ~std::size_t{63};
    }
    const bool shm = useShm_ && total > 0 && shared_.reserve(total);
    for (Copy& copy : copies) {
        const auto x = static_cast<std::int16_t>(copy.part.left - copy.layer->box.left);
        const auto y = static_cast<std::int16_t>(copy.part.top - copy.layer->box.top);
        const auto w = static_cast<std::uint16_t>(copy.part.right - copy.part.left);
        const auto h = static_cast<std::uint16_t>(copy.part.bottom - copy.part.top);
        if (shm) {
            copy.cookie = xcb_shm_get_image(c, copy.layer->drawable, x, y, w, h, ~0U, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                            shared_.segment(), static_cast<std::uint32_t>(copy.offset));
        } else {
            copy.cookie = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, copy.layer->drawable, x, y, w, h, ~0U);
        }
    }
    // Bottom layers first: the replies come back in the order asked.
    for (const Copy& copy : copies) {
        xcb_generic_error_t* error = nullptr;
        if (const auto* cookie = std::get_if<xcb_shm_get_image_cookie_t>(&copy.cookie)) {
            Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(c, *cookie, &error));
            if (reply) copyRows(shared_.data() + copy.offset, copy.part, frame, stride, originX, originY);
        } else {
            Reply<xcb_get_image_reply_t> image(
                xcb_get_image_reply(c, std::get<xcb_get_image_cookie_t>(copy.cookie), &error));
            if (image && static_cast<std::size_t>(xcb_get_image_data_length(image.get())) >= copy.part.bytes())
                copyRows(xcb_get_image_data(image.get()), copy.part, frame, stride, originX, originY);
        }
        std::free(error); // the window went away meanwhile: its piece keeps what the frame showed
    }
    return areas.size();
}

} // namespace kelvra::x11
