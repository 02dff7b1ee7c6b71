// The parts of an overlay that its strokes may paint, as a short list of rectangles: what the
// monitor capture has to rebuild from the windows below while the overlay is shown. Far fewer
// pixels than the strokes' whole box when the drawing is scattered (two marks in opposite corners
// cover two small areas, not the monitor).
//
// The overlay is cut into square tiles; every tile that a stroke's pen (half the pen width plus a
// pixel of anti-aliasing) may reach is covered, and the covered tiles are joined into rectangles:
// runs along each row of tiles, stacked where the same run follows in the next row. When that gives
// more rectangles than allowed, the tiles are doubled in size until it does not; each rectangle is
// cut to the strokes' box, so the coarsest cover is that box. Platform-neutral, thread-agnostic.
#pragma once

#include "ink/ink_raster.h"
#include "ink/ink_stroke.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvra {

// Side of a cover tile and the most rectangles one overlay's cover may have.
inline constexpr int kInkCoverTile = 32;
inline constexpr std::size_t kMaxInkCoverRects = 32;

// A rectangle of pixels: top-left corner and size.
struct InkRect {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    friend bool operator==(const InkRect&, const InkRect&) = default;
};

// Painted pixels of one row: columns [left, right) of row y.
struct InkSpan {
    std::int32_t y = 0;
    std::int32_t left = 0;
    std::int32_t right = 0;
    friend bool operator==(const InkSpan&, const InkSpan&) = default;
};

// Rectangles of a `width` × `height` overlay (its own pixel coordinates) that together contain
// every pixel the rasteriser paints for `strokes` (cleaned ones); none overlap, at most
// `maxRects` (at least 1), empty when nothing is painted.
std::vector<InkRect> inkCoverRects(const std::vector<InkStroke>& strokes, int width, int height,
                                   std::size_t maxRects = kMaxInkCoverRects, int tile = kInkCoverTile);

// The spans of pixels that `image` paints (alpha above 0) inside `within` (rectangles that do not
// overlap), row by row, none overlapping: exactly what a capture has to replace each frame while
// the picture shows. (The picture's own runs, `InkImage::painted()`, may also hold unpainted pixels
// and overlap.)
std::vector<InkSpan> inkPaintedSpans(const InkImage& image, const std::vector<InkRect>& within);

} // namespace kelvra
