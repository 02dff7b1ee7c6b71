// The stroke rasteriser: turns a cleaned list of strokes into an anti-aliased, transparent picture of
// exactly an overlay's size. Every picture is the whole drawing; an overlay's rasteriser keeps its
// picture's memory between calls and clears only what the previous strokes painted, so each result is
// the same as painting onto a new, fully transparent picture.
//
// Platform-neutral: each stroke is the union of a disc at every point and a band along every segment
// (round caps and joins), painted through its own coverage mask; Cairo only holds the picture. The
// picture is 32-bit ARGB with premultiplied colour, in memory B, G, R, A per pixel on little-endian
// machines: what an ARGB visual and a per-pixel-alpha window take as they are. Thread-agnostic: the
// overlays call it on the UI thread, the benchmark anywhere.
#pragma once

#include "ink/ink_stroke.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

typedef struct _cairo_surface cairo_surface_t;

namespace kelvra {

// The largest picture painted (two 4K monitors side by side fit, an absurd window does not).
inline constexpr std::uint64_t kMaxInkPixels = 40'000'000;
inline constexpr int kMinInkSide = 2;

struct InkColour {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    std::uint8_t alpha = 0;
    friend bool operator==(const InkColour&, const InkColour&) = default;
};

struct InkPoint {
    float x = 0.0F;
    float y = 0.0F;
    friend bool operator==(const InkPoint&, const InkPoint&) = default;
};

// 0.0045 × the overlay width, clamped to 3…8 pixels (32-bit float); a dot's radius is half of it.
float inkPenWidth(int overlayWidth);

// "#" and six hexadecimal digits (either case), else the default red #ff3b30; the alpha byte is
// round(clamp(alpha, 0, 1) × 255) with halves away from zero.
InkColour inkColour(std::string_view color, float alpha);

// A flat x, y list of fractions to overlay pixels: each value clamped to 0…1, then scaled (no
// rounding). A trailing odd value is ignored.
std::vector<InkPoint> inkPixels(const std::vector<float>& coordinates, int width, int height);

// With three points or more: the first point, four samples of a quadratic Bézier per interior
// point (from the last output point, through the point, to the midpoint with the next one), and
// the last point — 4·(n−2) + 2 points. Fewer points come back as they are.
std::vector<InkPoint> inkSmoothed(const std::vector<InkPoint>& points);

// Painting uses the processor's vector instructions (AVX2) where it has them; with `false`, every
// later picture is painted pixel by pixel. Both give the same bytes (tests compare them). Returns
// whether vectors are now used.
bool setInkVectorPainting(bool enabled);

struct CairoSurfaceDeleter {
    void operator()(cairo_surface_t* surface) const noexcept;
};

// Pixels x … x + count − 1 of row y.
struct InkRun {
    int y = 0;
    int x = 0;
    int count = 0;
    friend bool operator==(const InkRun&, const InkRun&) = default;
};

// One painted picture, owning its Cairo image surface.
class InkImage {
public:
    explicit InkImage(std::unique_ptr<cairo_surface_t, CairoSurfaceDeleter> surface);
    int width() const;
    int height() const;
    int stride() const; // bytes per row
    const std::uint8_t* data() const;
    // The premultiplied colour of one pixel (tests, the bounding shape).
    InkColour pixel(int x, int y) const;
    cairo_surface_t* surface() const { return surface_.get(); }

    // What changed from the previous picture. Every picture gets a number of its own (process-wide,
    // from 1); `replaced()` is the number of the picture this one was painted over in the same
    // memory, 0 when the memory was new or wholly cleared. The picture differs from the one it
    // replaced only within `cleared()` (the runs that one painted) and `painted()` (this one's
    // runs, outside which every pixel is fully transparent). Runs may overlap and come in no order.
    std::uint64_t serial() const { return serial_; }
    std::uint64_t replaced() const { return replaced_; }
    const std::vector<InkRun>& painted() const { return painted_; }
    const std::vector<InkRun>& cleared() const { return cleared_; }

private:
    friend struct InkWorkspace;
    std::unique_ptr<cairo_surface_t, CairoSurfaceDeleter> surface_;
    std::uint64_t serial_ = 0;
    std::uint64_t replaced_ = 0;
    std::vector<InkRun> painted_;
    std::vector<InkRun> cleared_;
};

struct InkWorkspace;

// One overlay's pictures. At an unchanged size the next picture reuses the previous one's memory:
// only the runs of pixels its strokes painted are cleared first (a 3840×2160 picture is 33 MB to
// create and clear). Not copyable; one caller at a time.
class InkRasteriser {
public:
    InkRasteriser();
    ~InkRasteriser();
    InkRasteriser(InkRasteriser&&) noexcept;
    InkRasteriser& operator=(InkRasteriser&&) noexcept;

    // Paints `strokes` in order (later over earlier) onto a fully transparent width × height
    // picture, valid until the next call. Nothing — and the kept picture untouched — when a side is
    // below 2, the picture exceeds kMaxInkPixels, a coordinate is not a number, or Cairo cannot make
    // the picture: everything is checked before a pixel changes.
    const InkImage* paint(int width, int height, const std::vector<InkStroke>& strokes);

private:
    std::unique_ptr<InkWorkspace> workspace_;
};

// One picture on its own (a rasteriser used once).
std::optional<InkImage> rasteriseInk(int width, int height, const std::vector<InkStroke>& strokes);

} // namespace kelvra
