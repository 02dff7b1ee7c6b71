/*
 * Turns the strokes posted for a source into an overlay window and tells a listener which desktop
 * pixels that ink covers. A show is cleaned, then checked against the id's sequence number, and
 * then creates or updates the overlay's record; a hide erases the record and its window. A new
 * picture is painted first, its cover is published beside the stored ones, the window presents it,
 * and only then is the record changed and the settled list published. A failed step before that
 * leaves the record as it was.
 */
#include "ink/ink_overlay.h"

#include <algorithm>
#include <cmath>

namespace kelvra {
namespace {

bool validBounds(const InkBounds& b) { return b.width >= kMinInkSide && b.height >= kMinInkSide; }

// Exact float comparison is enough here: cleaned strokes hold no NaN, which would make a stroke
// differ from itself and force a repaint on every repeat.
bool sameStroke(const InkStroke& a, const InkStroke& b) {
    return a.alpha == b.alpha && a.color == b.color && a.points == b.points;
}

} // namespace

std::vector<InkStroke> cleanInkStrokes(std::vector<InkStroke> strokes) {
    std::vector<InkStroke> kept;
    for (InkStroke& stroke : strokes) {
        // Counts kept strokes, so rejected ones do not use up the limit.
        if (kept.size() == kMaxInkStrokes) break;
        // The finite test is needed for NaN, which would pass the comparison with 0; an infinite
        // alpha is dropped, not clamped to 1.
        if (!std::isfinite(stroke.alpha) || stroke.alpha <= 0.0F) continue;
        stroke.alpha = std::min(stroke.alpha, 1.0F);
        // Clearing the lowest bit drops an x without its y: 7 coordinates become 6, and a single
        // one becomes 0 and loses the stroke.
        const std::size_t count = std::min(stroke.points.size(), kMaxInkCoordinates) & ~std::size_t{1};
        if (count < 2) continue;
        stroke.points.resize(count);
        // Runs after the cut, so a bad value beyond the limit does not cost the stroke.
        if (!std::all_of(stroke.points.begin(), stroke.points.end(), [](float v) { return std::isfinite(v); }))
            continue;
        kept.push_back(std::move(stroke));
    }
    return kept;
}

bool sameInkPicture(const std::vector<InkStroke>& a, const std::vector<InkStroke>& b) {
    // The four-iterator form also compares the lengths; the same strokes in another order count as
    // a different picture.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), sameStroke);
}

InkCover inkCover(std::uint64_t window, const std::vector<InkStroke>& strokes, const InkImage& image,
                  const InkBounds& bounds) {
    InkCover cover{window, inkCoverRects(strokes, static_cast<int>(bounds.width), static_cast<int>(bounds.height)), {}};
    // Must run before the shift below, because the image is indexed from its own corner. With
    // bounds.x = 1920, a run [10, 14) is found first and then becomes [1930, 1934).
    std::vector<InkSpan> painted = inkPaintedSpans(image, cover.areas);
    for (InkRect& r : cover.areas) {
        r.x += bounds.x;
        r.y += bounds.y;
    }
    for (InkSpan& run : painted) {
        run.y += static_cast<std::int32_t>(bounds.y);
        run.left += static_cast<std::int32_t>(bounds.x);
        run.right += static_cast<std::int32_t>(bounds.x);
    }
    cover.painted = std::make_shared<const std::vector<InkSpan>>(std::move(painted));
    return cover;
}

namespace {

// The same picture's cover after its window moved by (dx, dy).
InkCover movedCover(const InkCover& cover, std::int64_t dx, std::int64_t dy) {
    // Returning the same cover keeps its shared span list. InkCover compares that list by pointer,
    // so an equal copy would look like a move to update.
    if (dx == 0 && dy == 0) return cover;
    InkCover moved{cover.window, cover.areas, {}};
    for (InkRect& r : moved.areas) {
        r.x += dx;
        r.y += dy;
    }
    // Shifts a copy, since the listener may still hold the published list.
    std::vector<InkSpan> painted = cover.painted ? *cover.painted : std::vector<InkSpan>{};
    for (InkSpan& run : painted) {
        run.y += static_cast<std::int32_t>(dy);
        run.left += static_cast<std::int32_t>(dx);
        run.right += static_cast<std::int32_t>(dx);
    }
    moved.painted = std::make_shared<const std::vector<InkSpan>>(std::move(painted));
    return moved;
}

} // namespace

InkOverlays::InkOverlays(InkOverlayPlatform& platform, BoundsLookup bounds, CoversChanged coversChanged, Clock clock)
    : platform_(platform), bounds_(std::move(bounds)), coversChanged_(std::move(coversChanged)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

InkOverlays::~InkOverlays() {
    const bool hadOverlays = !overlays_.empty();
    // Destroys the windows before the empty list is published, so no ink is still shown uncovered.
    overlays_.clear();
    if (hadOverlays) publishCovers();
}

std::optional<InkBounds> InkOverlays::placedBounds(std::uint32_t id) const {
    const auto it = overlays_.find(id);
    if (it == overlays_.end()) return std::nullopt;
    return it->second.bounds;
}

const std::vector<InkStroke>* InkOverlays::shownStrokes(std::uint32_t id) const {
    const auto it = overlays_.find(id);
    return it == overlays_.end() ? nullptr : &it->second.strokes;
}

std::optional<std::uint64_t> InkOverlays::windowOf(std::uint32_t id) const {
    const auto it = overlays_.find(id);
    if (it == overlays_.end()) return std::nullopt;
    return it->second.window->handle();
}

bool InkOverlays::acceptSequence(std::uint32_t id, std::uint64_t seq) {
    // Entries outlive their overlays, so a late show cannot bring back a hidden one. After 7, a 5
    // is refused but another 7 is accepted.
    const auto [it, inserted] = sequences_.try_emplace(id, seq);
    if (inserted) return true;
    if (seq < it->second) return false;
    it->second = seq;
    return true;
}

void InkOverlays::show(std::uint32_t id, std::uint64_t seq, std::vector<InkStroke> strokes) {
    strokes = cleanInkStrokes(std::move(strokes));
    if (strokes.empty()) {
        // hide checks the sequence itself, so an outdated empty show removes nothing.
        hide(id, seq);
        return;
    }
    if (!acceptSequence(id, seq)) return;
    const auto it = overlays_.find(id);
    if (it == overlays_.end()) {
        create(id, std::move(strokes));
    } else {
        update(id, it->second, std::move(strokes));
    }
}

void InkOverlays::hide(std::uint32_t id, std::uint64_t seq) {
    if (!acceptSequence(id, seq)) return;
    if (overlays_.erase(id) > 0) publishCovers();
}

void InkOverlays::create(std::uint32_t id, std::vector<InkStroke> strokes) {
    const std::optional<InkBounds> bounds = bounds_(id);
    if (!bounds || !validBounds(*bounds)) return;
    std::unique_ptr<InkOverlayWindow> window = platform_.create(*bounds);
    if (!window) return;
    InkRasteriser raster;
    const InkImage* image = raster.paint(static_cast<int>(bounds->width), static_cast<int>(bounds->height), strokes);
    if (image == nullptr) return;
    // The capture leaves the new ink out before it can appear.
    const InkCover cover = inkCover(window->handle(), strokes, *image, *bounds);
    publishCovers(cover);
    if (!window->present(*image, bounds->x, bounds->y)) {
        // The record is not in the table yet, so this list withdraws the announced cover.
        publishCovers();
        return; // the new window goes with `window`
    }
    Overlay overlay;
    overlay.cover = cover;
    overlay.strokes = std::move(strokes);
    overlay.placedAt = clock_();
    overlay.window = std::move(window);
    overlay.raster = std::move(raster);
    overlay.bounds = *bounds;
    overlays_.emplace(id, std::move(overlay));
    publishCovers();
}

void InkOverlays::update(std::uint32_t id, Overlay& overlay, std::vector<InkStroke> strokes) {
    const auto now = clock_();
    InkBounds bounds = overlay.bounds;
    bool fresh = false;
    if (now - overlay.placedAt >= kInkBoundsRefresh) {
        if (const std::optional<InkBounds> read = bounds_(id); read && validBounds(*read)) {
            bounds = *read;
            fresh = true;
        }
    }
    // A move alone keeps the picture; another size needs a repaint, as the strokes are painted to
    // the window's size.
    const bool resized = bounds.width != overlay.bounds.width || bounds.height != overlay.bounds.height;
    if (!resized && sameInkPicture(strokes, overlay.strokes)) {
        // Same picture at the same size: the cover moves with the window.
        const InkCover cover = movedCover(overlay.cover, bounds.x - overlay.bounds.x, bounds.y - overlay.bounds.y);
        const bool moved = !(cover == overlay.cover);
        if (moved) publishCovers(cover);
        // Called even when nothing moved, to bring the window back to the top.
        overlay.window->reassert(bounds);
        // Without a new reading placedAt stays, so repeats of one picture cannot put off the next
        // reading.
        if (fresh) {
            overlay.bounds = bounds;
            overlay.placedAt = now;
        }
        if (moved) {
            overlay.cover = cover;
            publishCovers();
        }
        return;
    }
    const InkImage* image =
        overlay.raster.paint(static_cast<int>(bounds.width), static_cast<int>(bounds.height), strokes);
    if (image == nullptr) return; // the old record and the shown picture stay
    // While the picture changes, both the old and the new ink are left out of the capture.
    const InkCover cover = inkCover(overlay.window->handle(), strokes, *image, bounds);
    publishCovers(cover);
    if (!overlay.window->present(*image, bounds.x, bounds.y)) {
        // The record still holds the old cover, which matches the picture that stayed.
        publishCovers();
        return;
    }
    overlay.cover = cover;
    overlay.bounds = bounds;
    overlay.strokes = std::move(strokes);
    overlay.placedAt = now;
    publishCovers();
}

void InkOverlays::publishCovers(std::optional<InkCover> coming) const {
    if (!coversChanged_) return;
    std::vector<InkCover> covers;
    covers.reserve(overlays_.size() + 1);
    for (const auto& [id, overlay] : overlays_) covers.push_back(overlay.cover);
    if (coming) covers.push_back(*coming);
    // The call is made directly, so the listener has the coming cover before the caller goes on to
    // present or move the window.
    coversChanged_(covers);
}

} // namespace kelvra
