#include "ink/ink_cover.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace kelvra {
namespace {

// Covered tiles of one size, row by row.
class TileGrid {
public:
    TileGrid(int width, int height, int tile)
        : tile_(tile), columns_((width + tile - 1) / tile), rows_((height + tile - 1) / tile),
          cells_(static_cast<std::size_t>(columns_) * static_cast<std::size_t>(rows_), 0) {}

    int columns() const { return columns_; }
    int rows() const { return rows_; }
    int tile() const { return tile_; }
    bool covered(int column, int row) const { return cells_[index(column, row)] != 0; }

    // Covers every tile the pixels [x0, x1) × [y0, y1) touch (not empty, inside the overlay).
    void cover(int x0, int y0, int x1, int y1) {
        for (int row = y0 / tile_; row <= (y1 - 1) / tile_; ++row)
            std::fill_n(cells_.begin() + static_cast<std::ptrdiff_t>(index(x0 / tile_, row)),
                        (x1 - 1) / tile_ - x0 / tile_ + 1, std::uint8_t{1});
    }

    // The same cover with tiles twice the size.
    TileGrid coarser() const {
        TileGrid out(0, 0, tile_ * 2);
        out.columns_ = (columns_ + 1) / 2;
        out.rows_ = (rows_ + 1) / 2;
        out.cells_.assign(static_cast<std::size_t>(out.columns_) * static_cast<std::size_t>(out.rows_), 0);
        for (int row = 0; row < rows_; ++row)
            for (int column = 0; column < columns_; ++column)
                if (covered(column, row)) out.cells_[out.index(column / 2, row / 2)] = 1;
        return out;
    }

private:
    std::size_t index(int column, int row) const {
        return static_cast<std::size_t>(row) * static_cast<std::size_t>(columns_) + static_cast<std::size_t>(column);
    }

    int tile_;
    int columns_;
    int rows_;
    std::vector<std::uint8_t> cells_;
};

struct PixelBox {
    int x0 = std::numeric_limits<int>::max();
    int y0 = std::numeric_limits<int>::max();
    int x1 = std::numeric_limits<int>::min();
    int y1 = std::numeric_limits<int>::min();
    bool empty() const { return x1 <= x0 || y1 <= y0; }
    void add(const PixelBox& o) {
        x0 = std::min(x0, o.x0);
        y0 = std::min(y0, o.y0);
        x1 = std::max(x1, o.x1);
        y1 = std::max(y1, o.y1);
    }
};

// Joins the covered tiles into rectangles cut to `box`; false (and `out` incomplete) as soon as
// there would be more than `maxRects`.
bool joinTiles(const TileGrid& grid, const PixelBox& box, std::size_t maxRects, std::vector<InkRect>& out) {
    struct Run {
        int first = 0, end = 0; // columns
        std::size_t rect = 0;   // its rectangle in `out`
    };
    out.clear();
    std::vector<Run> above, here;
    const std::int64_t tile = grid.tile();
    for (int row = 0; row < grid.rows(); ++row) {
        here.clear();
        std::size_t match = 0; // runs of the row above are sorted: one forward pass finds equal ones
        for (int column = 0; column < grid.columns();) {
            if (!grid.covered(column, row)) {
                ++column;
                continue;
            }
            Run run{column, column, 0};
            while (run.end < grid.columns() && grid.covered(run.end, row)) ++run.end;
            column = run.end;
            while (match < above.size() && above[match].first < run.first) ++match;
            if (match < above.size() && above[match].first == run.first && above[match].end == run.end) {
                run.rect = above[match].rect;
            } else {
                if (out.size() == maxRects) return false;
                run.rect = out.size();
                out.push_back({run.first * tile, row * tile, (run.end - run.first) * tile, 0});
            }
            out[run.rect].height = (row + 1) * tile - out[run.rect].y;
            here.push_back(run);
        }
        std::swap(above, here);
    }
    for (InkRect& r : out) {
        const std::int64_t x0 = std::max<std::int64_t>(r.x, box.x0);
        const std::int64_t y0 = std::max<std::int64_t>(r.y, box.y0);
        const std::int64_t x1 = std::min<std::int64_t>(r.x + r.width, box.x1);
        const std::int64_t y1 = std::min<std::int64_t>(r.y + r.height, box.y1);
        r = {x0, y0, x1 - x0, y1 - y0};
    }
    // A tile is covered only where some pen box lies, and every pen box lies inside `box`.
    return true;
}

} // namespace

std::vector<InkRect> inkCoverRects(const std::vector<InkStroke>& strokes, int width, int height,
                                   std::size_t maxRects, int tile) {
    if (width <= 0 || height <= 0 || strokes.empty()) return {};
    tile = std::max(1, tile);
    maxRects = std::max<std::size_t>(1, maxRects);
    // The painted shape stays within the pen's radius of the smoothed outline; its rim pixels are
    // anti-aliased, so one more pixel.
    const float reach = inkPenWidth(width) / 2.0F + 1.0F;
    const float step = static_cast<float>(tile);
    TileGrid grid(width, height, tile);
    PixelBox all;
    // Consecutive pieces of an outline are gathered into one box while it stays within half a tile,
    // so a stroke of thousands of short segments marks the grid a few hundred times, barely looser.
    const float limit = step / 2.0F;
    float boxX0 = 0, boxY0 = 0, boxX1 = -1, boxY1 = -1; // no box while boxX1 < boxX0
    const auto flush = [&] {
        if (boxX1 < boxX0) return;
        PixelBox pen;
        pen.x0 = std::max(0, static_cast<int>(std::floor(boxX0 - reach)));
        pen.y0 = std::max(0, static_cast<int>(std::floor(boxY0 - reach)));
        pen.x1 = std::min(width, static_cast<int>(std::ceil(boxX1 + reach)));
        pen.y1 = std::min(height, static_cast<int>(std::ceil(boxY1 + reach)));
        boxX1 = boxX0 - 1;
        if (pen.empty()) return;
        grid.cover(pen.x0, pen.y0, pen.x1, pen.y1);
        all.add(pen);
    };
    const auto coverSpan = [&](InkPoint a, InkPoint b) {
        const float x0 = std::min(a.x, b.x), x1 = std::max(a.x, b.x);
        const float y0 = std::min(a.y, b.y), y1 = std::max(a.y, b.y);
        if (boxX1 >= boxX0) {
            const float nx0 = std::min(boxX0, x0), nx1 = std::max(boxX1, x1);
            const float ny0 = std::min(boxY0, y0), ny1 = std::max(boxY1, y1);
            if (nx1 - nx0 <= limit && ny1 - ny0 <= limit) {
                boxX0 = nx0, boxX1 = nx1, boxY0 = ny0, boxY1 = ny1;
                return;
            }
            flush();
        }
        boxX0 = x0, boxX1 = x1, boxY0 = y0, boxY1 = y1;
    };
    for (const InkStroke& stroke : strokes) {
        const std::vector<InkPoint> outline = inkSmoothed(inkPixels(stroke.points, width, height));
        if (outline.size() == 1) coverSpan(outline[0], outline[0]);
        for (std::size_t i = 1; i < outline.size(); ++i) {
            // A long segment in pieces no longer than a tile, so that a diagonal covers a staircase
            // of tiles, not its whole box.
            const InkPoint a = outline[i - 1];
            const InkPoint b = outline[i];
            const float dx = std::abs(b.x - a.x), dy = std::abs(b.y - a.y);
            const int pieces = dx <= step && dy <= step
                                   ? 1
                                   : std::max(1, static_cast<int>(std::ceil(std::hypot(dx, dy) / step)));
            InkPoint from = a;
            for (int p = 1; p <= pieces; ++p) {
                const float t = static_cast<float>(p) / static_cast<float>(pieces);
                const InkPoint to = p == pieces ? b : InkPoint{a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t};
                coverSpan(from, to);
                from = to;
            }
        }
        flush();
    }
    if (all.empty()) return {};
    std::vector<InkRect> rects;
    while (!joinTiles(grid, all, maxRects, rects)) grid = grid.coarser();
    return rects;
}

std::vector<InkSpan> inkPaintedSpans(const InkImage& image, const std::vector<InkRect>& within) {
    std::vector<InkSpan> runs;
    for (const InkRect& r : within) {
        const auto x0 = static_cast<std::int32_t>(std::clamp<std::int64_t>(r.x, 0, image.width()));
        const auto x1 = static_cast<std::int32_t>(std::clamp<std::int64_t>(r.x + r.width, 0, image.width()));
        const auto y0 = static_cast<std::int32_t>(std::clamp<std::int64_t>(r.y, 0, image.height()));
        const auto y1 = static_cast<std::int32_t>(std::clamp<std::int64_t>(r.y + r.height, 0, image.height()));
        for (std::int32_t y = y0; y < y1; ++y) {
            const std::uint8_t* row = image.data() + static_cast<std::ptrdiff_t>(y) * image.stride();
            const auto painted = [row](std::int32_t x) {
                std::uint32_t pixel = 0;
                std::memcpy(&pixel, row + static_cast<std::ptrdiff_t>(x) * 4, 4);
                return (pixel >> 24) != 0;
            };
            // Four pixels at a time through the empty stretches.
            const auto emptyFour = [row](std::int32_t x) {
                std::uint64_t two[2];
                std::memcpy(two, row + static_cast<std::ptrdiff_t>(x) * 4, 16);
                return ((two[0] | two[1]) & 0xFF000000FF000000ULL) == 0;
            };
            for (std::int32_t x = x0; x < x1;) {
                if (x + 4 <= x1 && emptyFour(x)) {
                    x += 4;
                    continue;
                }
                if (!painted(x)) {
                    ++x;
                    continue;
                }
                const std::int32_t start = x;
                while (x < x1 && painted(x)) ++x;
                runs.push_back({y, start, x});
            }
        }
    }
    return runs;
}

} // namespace kelvra
