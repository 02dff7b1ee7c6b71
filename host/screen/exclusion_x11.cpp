#include "screen/exclusion_x11.h"

#include "screen/capture_exclusions.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <variant>

namespace kelvra::x11 {

ScreenBox ScreenBox::meet(const ScreenBox& o) const {
    return {std::max(left, o.left), std::max(top, o.top), std::min(right, o.right), std::min(bottom, o.bottom)};
}

bool ScreenBox::contains(const ScreenBox& o) const {
    return left <= o.left && top <= o.top && o.right <= right && o.bottom <= bottom;
}

namespace {

std::size_t bytesOf(const ScreenBox& b) {
    return static_cast<std::size_t>(b.right - b.left) * static_cast<std::size_t>(b.bottom - b.top) * 4;
}

// Whether the layers from `above` up together hide all of `part` (boxes cut away one by one).
bool hiddenBy(const ScreenBox& part, const std::vector<ScreenLayer>& layers, std::size_t above) {
    constexpr std::size_t kMaxPieces = 32; // past this many pieces the part counts as visible
    std::vector<ScreenBox> left{part}, next;
    for (std::size_t i = above; i < layers.size() && !left.empty(); ++i) {
        const ScreenBox& cut = layers[i].box;
        next.clear();
        for (const ScreenBox& p : left) {
            const ScreenBox m = p.meet(cut);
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
    const ScreenLayer* layer = nullptr;
    ScreenBox part;
    std::size_t offset = 0; // in the shared segment
    std::variant<xcb_shm_get_image_cookie_t, xcb_get_image_cookie_t> cookie;
};

// Copies `part` between a buffer laid out as the frame and `data` (rows of the part, unpadded).
void copyRows(const std::uint8_t* data, const ScreenBox& part, std::uint8_t* frame, std::size_t stride,
              const ScreenBox& shown) {
    const std::size_t row = static_cast<std::size_t>(part.right - part.left) * 4;
    for (std::int64_t y = part.top; y < part.bottom; ++y) {
        std::memcpy(frame + static_cast<std::size_t>(y - shown.top) * stride +
                        static_cast<std::size_t>(part.left - shown.left) * 4,
                    data + row * static_cast<std::size_t>(y - part.top), row);
    }
}

void copyBetweenFrames(const std::uint8_t* from, std::uint8_t* to, const ScreenBox& part, std::size_t stride,
                       const ScreenBox& shown) {
    const std::size_t row = static_cast<std::size_t>(part.right - part.left) * 4;
    for (std::int64_t y = part.top; y < part.bottom; ++y) {
        const std::size_t at =
            static_cast<std::size_t>(y - shown.top) * stride + static_cast<std::size_t>(part.left - shown.left) * 4;
        std::memcpy(to + at, from + at, row);
    }
}

void fillBlack(const ScreenBox& part, std::uint8_t* frame, std::size_t stride, const ScreenBox& shown) {
    const std::size_t row = static_cast<std::size_t>(part.right - part.left) * 4;
    for (std::int64_t y = part.top; y < part.bottom; ++y) {
        std::memset(frame + static_cast<std::size_t>(y - shown.top) * stride +
                        static_cast<std::size_t>(part.left - shown.left) * 4,
                    0, row);
    }
}

} // namespace

std::vector<ScreenLayer> ExclusionPainter::protectedFrames(const std::vector<WindowHandle>& windows) {
    // Each window's top-level ancestor (the window manager's frame, or the window itself), where it
    // is on the desktop, only while it is shown. The tree is walked at every frame: a window manager
    // frames a window when it maps and may give it back to the root when it unmaps.
    xcb_connection_t* c = connection_.get();
    std::vector<xcb_window_t> tops;
    for (const WindowHandle handle : windows) {
        auto w = static_cast<xcb_window_t>(handle);
        for (int depth = 0; depth < 8; ++depth) {
            Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
            if (!tree) {
                w = XCB_WINDOW_NONE; // gone
                break;
            }
            if (tree->parent == connection_.root() || tree->parent == XCB_WINDOW_NONE) break;
            w = tree->parent;
        }
        if (w != XCB_WINDOW_NONE && std::find(tops.begin(), tops.end(), w) == tops.end()) tops.push_back(w);
    }
    std::vector<xcb_get_window_attributes_cookie_t> attributes;
    std::vector<xcb_get_geometry_cookie_t> geometries;
    for (const xcb_window_t w : tops) {
        attributes.push_back(xcb_get_window_attributes(c, w));
        geometries.push_back(xcb_get_geometry(c, w));
    }
    std::vector<ScreenLayer> out;
    for (std::size_t i = 0; i < tops.size(); ++i) {
        Reply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(c, attributes[i], nullptr));
        Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, geometries[i], nullptr));
        if (!a || !g || a->map_state != XCB_MAP_STATE_VIEWABLE) continue;
        const std::int64_t x = g->x, y = g->y;
        const std::int64_t border = g->border_width;
        out.push_back({tops[i], ScreenBox{x, y, x + g->width + 2 * border, y + g->height + 2 * border}});
    }
    return out;
}

ExclusionPainter::ExclusionPainter(Connection& connection, std::chrono::milliseconds rebuildAll)
    : connection_(connection), rebuildAll_(rebuildAll), shared_(connection) {
    const xcb_query_extension_reply_t* shm = xcb_get_extension_data(connection.get(), &xcb_shm_id);
    useShm_ = shm != nullptr && shm->present != 0;
    xcb_connection_t* c = connection.get();
    const xcb_query_extension_reply_t* damage = xcb_get_extension_data(c, &xcb_damage_id);
    const xcb_query_extension_reply_t* fixes = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (damage != nullptr && damage->present != 0 && fixes != nullptr && fixes->present != 0) {
        Reply<xcb_damage_query_version_reply_t> damageVersion(
            xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
        Reply<xcb_xfixes_query_version_reply_t> fixesVersion(
            xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
        canFollow_ = damageVersion && fixesVersion && fixesVersion->major_version >= 2;
    }
}

ExclusionPainter::~ExclusionPainter() {
    if (!connection_.broken()) stopFollowing();
}

void ExclusionPainter::stopFollowing() {
    xcb_connection_t* c = connection_.get();
    for (const auto& [window, damage] : followed_) xcb_damage_destroy(c, damage);
    followed_.clear();
    if (changes_ != 0) xcb_xfixes_destroy_region(c, changes_);
    changes_ = 0;
    kept_ = {}; // the memory goes with the last overlay
    keptAreas_.clear();
    keptLayers_.clear();
}

std::vector<ScreenLayer> ExclusionPainter::layersBelow(const std::vector<xcb_window_t>& excluded) {
    xcb_connection_t* c = connection_.get();
    if (rootPixmapAtom_ == XCB_ATOM_NONE) rootPixmapAtom_ = connection_.atom("_XROOTPMAP_ID");
    const xcb_query_tree_cookie_t treeCookie = xcb_query_tree(c, connection_.root());
    const xcb_get_property_cookie_t backgroundCookie = requestProperty(c, connection_.root(), rootPixmapAtom_, 1);
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, treeCookie, nullptr));
    std::vector<ScreenLayer> layers(1);
    if (const auto property = takeProperty(c, backgroundCookie);
        property && property->type == XCB_ATOM_PIXMAP && !property->values32().empty()) {
        // The root pixmap covers the screen from its corner.
        layers[0] = {property->values32()[0],
                     {0, 0, connection_.screen()->width_in_pixels, connection_.screen()->height_in_pixels}};
    }
    if (!tree) return {};
    // The root's windows, bottom first, but the excluded ones.
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    std::vector<xcb_window_t> candidates;
    for (int i = 0; i < count; ++i) {
        if (std::find(excluded.begin(), excluded.end(), children[i]) == excluded.end())
            candidates.push_back(children[i]);
    }
    std::vector<xcb_get_window_attributes_cookie_t> attributes;
    std::vector<xcb_get_geometry_cookie_t> geometries;
    for (const xcb_window_t w : candidates) {
        attributes.push_back(xcb_get_window_attributes(c, w));
        geometries.push_back(xcb_get_geometry(c, w));
    }
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        Reply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(c, attributes[i], nullptr));
        Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, geometries[i], nullptr));
        if (!a || !g || a->map_state != XCB_MAP_STATE_VIEWABLE || a->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT) continue;
        if (g->depth != 24 && g->depth != 32) continue;
        const std::int64_t x = std::int64_t{g->x} + g->border_width;
        const std::int64_t y = std::int64_t{g->y} + g->border_width;
        layers.push_back({candidates[i], ScreenBox{x, y, x + g->width, y + g->height}});
    }
    return layers;
}

bool ExclusionPainter::collectChanges(const std::vector<ScreenLayer>& layers, std::vector<ScreenBox>& changed) {
    xcb_connection_t* c = connection_.get();
    bool complete = true;
    for (auto it = followed_.begin(); it != followed_.end();) {
        const bool shown = std::any_of(layers.begin() + 1, layers.end(),
                                       [&](const ScreenLayer& l) { return l.drawable == it->first; });
        if (shown) {
            ++it;
            continue;
        }
        xcb_damage_destroy(c, it->second); // an error if the window is gone with it; nobody waits for it
        it = followed_.erase(it);
    }
    if (changes_ == 0) {
        changes_ = xcb_generate_id(c);
        xcb_xfixes_create_region(c, changes_, 0, nullptr);
    }
    // For each followed window in turn: take what it drew since last time, then ask for it.
    std::vector<std::pair<const ScreenLayer*, xcb_xfixes_fetch_region_cookie_t>> asked;
    for (auto layer = layers.begin() + 1; layer != layers.end(); ++layer) {
        const auto [it, added] = followed_.try_emplace(layer->drawable, 0);
        if (added) {
            it->second = xcb_generate_id(c);
            xcb_damage_create(c, it->second, layer->drawable, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
            // A new DAMAGE object starts with the whole window; this frame reads all of it anyway.
            xcb_damage_subtract(c, it->second, XCB_NONE, XCB_NONE);
            complete = false; // what it drew before is not known
            continue;
        }
        xcb_damage_subtract(c, it->second, XCB_NONE, changes_);
        asked.emplace_back(&*layer, xcb_xfixes_fetch_region(c, changes_));
    }
    for (const auto& [layer, cookie] : asked) {
        Reply<xcb_xfixes_fetch_region_reply_t> region(xcb_xfixes_fetch_region_reply(c, cookie, nullptr));
        if (!region) {
            complete = false;
            continue;
        }
        const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(region.get());
        const int count = xcb_xfixes_fetch_region_rectangles_length(region.get());
        for (int i = 0; i < count; ++i) {
            // Relative to the window's own corner.
            const std::int64_t x = layer->box.left + rects[i].x;
            const std::int64_t y = layer->box.top + rects[i].y;
            changed.push_back({x, y, x + rects[i].width, y + rects[i].height});
        }
    }
    return complete;
}

void ExclusionPainter::rebuild(const std::vector<ScreenBox>& pieces, const std::vector<ScreenLayer>& layers,
                               std::uint8_t* frame, std::size_t stride, const ScreenBox& shown) {
    // Per piece, the layers that show in it: from the topmost window holding the whole piece (or
    // from the background) up, without those that the windows above them hide there.
    std::vector<Copy> copies;
    for (const ScreenBox& piece : pieces) {
        std::size_t first = layers.size() - 1;
        while (first > 0 && !layers[first].box.contains(piece)) --first;
        if (first == 0 && layers[0].drawable == 0) fillBlack(piece, frame, stride, shown); // bare root below
        for (std::size_t i = first; i < layers.size(); ++i) {
            if (layers[i].drawable == 0) continue; // no background pixmap
            const ScreenBox part = piece.meet(layers[i].box);
            if (part.empty() || hiddenBy(part, layers, i + 1)) continue;
            copies.push_back({&layers[i], part, 0, {}});
        }
    }
    // Every read is asked for before the first is waited for, so their round trips overlap.
    xcb_connection_t* c = connection_.get();
    std::size_t total = 0;
    for (Copy& copy : copies) {
        copy.offset = total;
        total += (bytesOf(copy.part) + 63) & ~std::size_t{63};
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
            if (reply) copyRows(shared_.data() + copy.offset, copy.part, frame, stride, shown);
        } else {
            Reply<xcb_get_image_reply_t> image(
                xcb_get_image_reply(c, std::get<xcb_get_image_cookie_t>(copy.cookie), &error));
            if (image && static_cast<std::size_t>(xcb_get_image_data_length(image.get())) >= bytesOf(copy.part))
                copyRows(xcb_get_image_data(image.get()), copy.part, frame, stride, shown);
        }
        std::free(error); // the window went away meanwhile: its piece keeps what the frame showed
    }
}

std::size_t ExclusionPainter::restore(std::uint8_t* frame, std::size_t stride, std::int64_t originX,
                                      std::int64_t originY, std::uint32_t width, std::uint32_t height) {
    const std::vector<ExcludedWindow> excluded = CaptureExclusions::instance().current();
    const ScreenBox shown{originX, originY, originX + width, originY + height};
    std::vector<ScreenBox> areas;
    std::vector<xcb_window_t> excludedWindows;
    bool runsKnown = true; // every window says which pixels it paints
    for (const ExcludedWindow& e : excluded) {
        excludedWindows.push_back(static_cast<xcb_window_t>(e.window));
        runsKnown = runsKnown && e.painted;
        for (const DesktopRect& r : e.areas) {
            const ScreenBox area = ScreenBox{r.left, r.top, r.right, r.bottom}.meet(shown);
            if (!area.empty()) areas.push_back(area);
        }
    }
    // The program's own windows, while capture protection is on: all of each counts as painted.
    if (const std::vector<WindowHandle> own = CaptureExclusions::instance().protectedWindows(); !own.empty()) {
        for (const ScreenLayer& top : protectedFrames(own)) {
            excludedWindows.push_back(top.drawable);
            runsKnown = false;
            const ScreenBox area = top.box.meet(shown);
            if (!area.empty()) areas.push_back(area);
        }
    }
    if (areas.empty()) {
        if (!followed_.empty() || changes_ != 0) stopFollowing();
        return 0;
    }
    const std::vector<ScreenLayer> layers = layersBelow(excludedWindows);
    if (layers.empty()) return 0;

    std::vector<ScreenBox> changed;
    const bool followed = canFollow_ && collectChanges(layers, changed);
    const auto now = std::chrono::steady_clock::now();
    // What of the covered areas the windows below changed since the last frame.
    std::vector<ScreenBox> pieces;
    std::size_t coveredBytes = 0, changedBytes = 0;
    for (const ScreenBox& area : areas) {
        coveredBytes += bytesOf(area);
        for (const ScreenBox& change : changed) {
            const ScreenBox piece = area.meet(change);
            if (piece.empty()) continue;
            pieces.push_back(piece);
            changedBytes += bytesOf(piece);
        }
    }
    // When most of it changes from frame to frame (a video below the ink), keeping the pixels for
    // the next frame costs a copy that is hardly ever used: nothing is kept until it calms down.
    const bool busy = followed && changedBytes * 2 >= coveredBytes;
    const bool keep = followed && !kept_.empty() && keptFrame_ == shown && keptAreas_ == areas &&
                      keptLayers_ == layers && now - keptSince_ < rebuildAll_;
    if (!keep) {
        rebuild(areas, layers, frame, stride, shown);
        if (canFollow_ && !busy) {
            kept_.resize(stride * height);
            for (const ScreenBox& area : areas) copyBetweenFrames(frame, kept_.data(), area, stride, shown);
            keptFrame_ = shown;
            keptAreas_ = areas;
            keptLayers_ = layers;
            keptSince_ = now;
        } else {
            kept_.clear();
        }
        return areas.size();
    }
    // The same desktop below: last frame's pixels where the ink is (elsewhere the frame shows the
    // desktop through the overlays already), and what changed since read again.
    if (runsKnown) {
        for (const ExcludedWindow& e : excluded) {
            for (const DesktopRun& run : *e.painted) {
                if (run.y < shown.top || run.y >= shown.bottom) continue;
                const std::int64_t left = std::max(run.left, shown.left);
                const std::int64_t right = std::min(run.right, shown.right);
                if (left >= right) continue;
                const std::size_t at = static_cast<std::size_t>(run.y - shown.top) * stride +
                                       static_cast<std::size_t>(left - shown.left) * 4;
                std::memcpy(frame + at, kept_.data() + at, static_cast<std::size_t>(right - left) * 4);
            }
        }
    } else {
        for (const ScreenBox& area : areas) copyBetweenFrames(kept_.data(), frame, area, stride, shown);
    }
    if (!pieces.empty()) {
        rebuild(pieces, layers, frame, stride, shown);
        if (busy) {
            kept_.clear();
        } else {
            for (const ScreenBox& piece : pieces) copyBetweenFrames(frame, kept_.data(), piece, stride, shown);
        }
    }
    return areas.size();
}

} // namespace kelvra::x11
