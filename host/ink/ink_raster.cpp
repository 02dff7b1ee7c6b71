#include "ink/ink_raster.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace kelvra {
namespace {

constexpr InkColour kDefaultColour{0xFF, 0x3B, 0x30, 0};
constexpr float kPenFactor = 0.0045F;
constexpr float kMinPen = 3.0F;
constexpr float kMaxPen = 8.0F;

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<InkColour> parseHex(std::string_view color) {
    if (color.size() != 7 || color[0] != '#') return std::nullopt;
    std::uint8_t channels[3] = {};
    for (int i = 0; i < 3; ++i) {
        const int high = hexDigit(color[1 + 2 * i]);
        const int low = hexDigit(color[2 + 2 * i]);
        if (high < 0 || low < 0) return std::nullopt;
        channels[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return InkColour{channels[0], channels[1], channels[2], 0};
}

InkPoint lerp3(InkPoint s, InkPoint p, InkPoint m, float a, float b, float c) {
    return {a * s.x + b * p.x + c * m.x, a * s.y + b * p.y + c * m.y};
}

// The part of the picture one stroke can touch, in whole pixels.
struct StrokeMask {
    int left = 0, top = 0, width = 0, height = 0;
};

// Where a horizontal line crosses a capsule (the points within `reach` of the segment a–b).
struct RowSpan {
    float low = 1.0F, high = 0.0F;
    bool empty() const { return low > high; }
    void add(float from, float to) {
        if (from > to) return;
        if (empty()) {
            low = from;
            high = to;
            return;
        }
        low = std::min(low, from);
        high = std::max(high, to);
    }
};

// Float rounding at the inner capsule's edge must never round a rim pixel up to full coverage.
constexpr float kRimSlack = 1e-3F;

RowSpan capsuleRow(InkPoint a, InkPoint b, float length, float y, float reach) {
    RowSpan span;
    for (const InkPoint end : {a, b}) {
        const float dy = y - end.y;
        const float h2 = reach * reach - dy * dy;
        if (h2 >= 0.0F) {
            const float h = std::sqrt(h2);
            span.add(end.x - h, end.x + h);
        }
    }
    if (length <= 0.0F) return span;
    // The rectangle between the end discs: along the segment 0…length, across it −reach…reach.
    const float ux = (b.x - a.x) / length, uy = (b.y - a.y) / length;
    const float ry = y - a.y;
    float from = -std::numeric_limits<float>::infinity(), to = std::numeric_limits<float>::infinity();
    auto within = [&](float k, float c, float lower, float upper) { // lower ≤ k·(x − a.x) + c ≤ upper
        if (std::fabs(k) < 1e-6F) {
            if (c < lower || c > upper) to = -std::numeric_limits<float>::infinity();
            return;
        }
        float p = (lower - c) / k, q = (upper - c) / k;
        if (p > q) std::swap(p, q);
        from = std::max(from, a.x + p);
        to = std::min(to, a.x + q);
    };
    within(ux, ry * uy, 0.0F, length);
    within(-uy, ry * ux, -reach, reach);
    span.add(from, to);
    return span;
}

// The stroke's coverage, 0…255 per pixel of its box, into `coverage`: the union of one capsule per
// segment (a dot for a single point), i.e. the polyline stroked with round caps and joins. Each
// pixel takes the largest coverage of any capsule, so a stroke crossing itself is no denser where it
// overlaps. Edge pixels are anti-aliased by their centre's distance to the outline.
std::optional<StrokeMask> strokeCoverage(const std::vector<InkPoint>& points, float radius, int width, int height,
                                         std::vector<std::uint8_t>& coverage) {
    float minX = points.front().x, maxX = minX, minY = points.front().y, maxY = minY;
    for (const InkPoint& p : points) {
        minX = std::min(minX, p.x);
        maxX = std::max(maxX, p.x);
        minY = std::min(minY, p.y);
        maxY = std::max(maxY, p.y);
    }
    const float reach = radius + 0.5F; // beyond this distance a pixel centre gets nothing
    StrokeMask mask;
    mask.left = std::max(0, static_cast<int>(std::floor(minX - reach)));
    mask.top = std::max(0, static_cast<int>(std::floor(minY - reach)));
    const int right = std::min(width, static_cast<int>(std::ceil(maxX + reach)) + 1);
    const int bottom = std::min(height, static_cast<int>(std::ceil(maxY + reach)) + 1);
    if (right <= mask.left || bottom <= mask.top) return std::nullopt;
    mask.width = right - mask.left;
    mask.height = bottom - mask.top;
    coverage.assign(static_cast<std::size_t>(mask.width) * static_cast<std::size_t>(mask.height), 0);

    const float outer2 = reach * reach;
    const float innerReach = std::max(0.0F, radius - 0.5F);
    const float inner2 = innerReach * innerReach;
    const std::size_t segments = points.size() == 1 ? 1 : points.size() - 1;
    for (std::size_t i = 0; i < segments; ++i) {
        const InkPoint a = points[i];
        const InkPoint b = points.size() == 1 ? a : points[i + 1];
        const float dx = b.x - a.x, dy = b.y - a.y;
        const float length2 = dx * dx + dy * dy;
        const float inverse = length2 > 0.0F ? 1.0F / length2 : 0.0F;
        const int rowFirst = std::max(mask.top, static_cast<int>(std::floor(std::min(a.y, b.y) - reach)));
        const int rowEnd = std::min(bottom, static_cast<int>(std::ceil(std::max(a.y, b.y) + reach)) + 1);
        const float length = std::sqrt(length2);
        for (int y = rowFirst; y < rowEnd; ++y) {
            const float cy = static_cast<float>(y) + 0.5F;
            const RowSpan outer = capsuleRow(a, b, length, cy, reach);
            if (outer.empty()) continue;
            // Centres inside the inner capsule are fully covered; only the rim between the two
            // capsules is measured.
            const RowSpan inner = capsuleRow(a, b, length, cy, innerReach);
            const int colFirst = std::max(mask.left, static_cast<int>(std::floor(outer.low - 0.5F)));
            const int colEnd = std::min(right, static_cast<int>(std::ceil(outer.high - 0.5F)) + 1);
            std::uint8_t* row =
                coverage.data() + static_cast<std::size_t>(y - mask.top) * static_cast<std::size_t>(mask.width);
            for (int x = colFirst; x < colEnd; ++x) {
                std::uint8_t& cell = row[x - mask.left];
                if (cell == 255) continue;
                const float centre = static_cast<float>(x) + 0.5F;
                if (centre > inner.low + kRimSlack && centre < inner.high - kRimSlack) {
                    cell = 255;
                    continue;
                }
                const float px = centre - a.x;
                const float py = cy - a.y;
                const float t = std::clamp((px * dx + py * dy) * inverse, 0.0F, 1.0F);
                const float ex = px - t * dx, ey = py - t * dy;
                const float d2 = ex * ex + ey * ey;
                if (d2 >= outer2) continue;
                std::uint8_t value = 255;
                if (d2 > inner2) {
                    const float c = std::min(1.0F, reach - std::sqrt(d2));
                    value = static_cast<std::uint8_t>(c * 255.0F + 0.5F);
                }
                cell = std::max(cell, value);
            }
        }
    }
    return mask;
}

// Paints the stroke's colour at its alpha through its coverage over what is already there
// (premultiplied "over"); the picture's pixels are native-endian 0xAARRGGBB words.
void paintCoverage(const StrokeMask& mask, const std::vector<std::uint8_t>& coverage, InkColour colour,
                   std::uint8_t* data, std::ptrdiff_t stride) {
    if (colour.alpha == 0) return;
    auto scale = [](std::uint32_t value, std::uint32_t by) {
        const std::uint32_t t = value * by + 128;
        return (t + (t >> 8)) >> 8; // value × by / 255, rounded
    };
    for (int y = 0; y < mask.height; ++y) {
        const std::uint8_t* cover =
            coverage.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(mask.width);
        auto* out =
            reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(mask.top + y) * stride) + mask.left;
        for (int x = 0; x < mask.width; ++x) {
            if (cover[x] == 0) continue;
            const std::uint32_t alpha = scale(colour.alpha, cover[x]);
            const std::uint32_t keep = 255 - alpha;
            const std::uint32_t dst = out[x];
            const std::uint32_t a = alpha + scale(dst >> 24, keep);
            const std::uint32_t r = scale(colour.red, alpha) + scale((dst >> 16) & 0xFF, keep);
            const std::uint32_t g = scale(colour.green, alpha) + scale((dst >> 8) & 0xFF, keep);
            const std::uint32_t bl = scale(colour.blue, alpha) + scale(dst & 0xFF, keep);
            out[x] = (a << 24) | (r << 16) | (g << 8) | bl;
        }
    }
}

} // namespace

void CairoSurfaceDeleter::operator()(cairo_surface_t* surface) const noexcept { cairo_surface_destroy(surface); }

float inkPenWidth(int overlayWidth) {
    return std::clamp(kPenFactor * static_cast<float>(overlayWidth), kMinPen, kMaxPen);
}

InkColour inkColour(std::string_view color, float alpha) {
    InkColour colour = parseHex(color).value_or(kDefaultColour);
    const float clamped = std::isnan(alpha) ? 0.0F : std::clamp(alpha, 0.0F, 1.0F);
    colour.alpha = static_cast<std::uint8_t>(std::round(clamped * 255.0F));
    return colour;
}

std::vector<InkPoint> inkPixels(const std::vector<float>& coordinates, int width, int height) {
    std::vector<InkPoint> points;
    points.reserve(coordinates.size() / 2);
    for (std::size_t i = 0; i + 1 < coordinates.size(); i += 2) {
        points.push_back({std::clamp(coordinates[i], 0.0F, 1.0F) * static_cast<float>(width),
                          std::clamp(coordinates[i + 1], 0.0F, 1.0F) * static_cast<float>(height)});
    }
    return points;
}

std::vector<InkPoint> inkSmoothed(const std::vector<InkPoint>& points) {
    if (points.size() < 3) return points;
    std::vector<InkPoint> out;
    out.reserve(4 * (points.size() - 2) + 2);
    out.push_back(points.front());
    for (std::size_t i = 1; i + 1 < points.size(); ++i) {
        const InkPoint s = out.back();
        const InkPoint p = points[i];
        const InkPoint next = points[i + 1];
        const InkPoint m{(p.x + next.x) * 0.5F, (p.y + next.y) * 0.5F};
        out.push_back(lerp3(s, p, m, 0.5625F, 0.375F, 0.0625F));
        out.push_back(lerp3(s, p, m, 0.25F, 0.5F, 0.25F));
        out.push_back(lerp3(s, p, m, 0.0625F, 0.375F, 0.5625F));
        out.push_back(m);
    }
    out.push_back(points.back());
    return out;
}

InkImage::InkImage(std::unique_ptr<cairo_surface_t, CairoSurfaceDeleter> surface) : surface_(std::move(surface)) {}

int InkImage::width() const { return cairo_image_surface_get_width(surface_.get()); }

int InkImage::height() const { return cairo_image_surface_get_height(surface_.get()); }

int InkImage::stride() const { return cairo_image_surface_get_stride(surface_.get()); }

const std::uint8_t* InkImage::data() const { return cairo_image_surface_get_data(surface_.get()); }

InkColour InkImage::pixel(int x, int y) const {
    std::uint32_t argb = 0;
    std::memcpy(&argb, data() + static_cast<std::ptrdiff_t>(y) * stride() + static_cast<std::ptrdiff_t>(x) * 4, 4);
    return {static_cast<std::uint8_t>(argb >> 16), static_cast<std::uint8_t>(argb >> 8),
            static_cast<std::uint8_t>(argb), static_cast<std::uint8_t>(argb >> 24)};
}

std::optional<InkImage> rasteriseInk(int width, int height, const std::vector<InkStroke>& strokes) {
    if (width < kMinInkSide || height < kMinInkSide) return std::nullopt;
    if (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > kMaxInkPixels) return std::nullopt;
    // A new image surface starts fully transparent.
    std::unique_ptr<cairo_surface_t, CairoSurfaceDeleter> surface(
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
    cairo_surface_flush(surface.get());
    std::uint8_t* const data = cairo_image_surface_get_data(surface.get());
    const std::ptrdiff_t stride = cairo_image_surface_get_stride(surface.get());
    const float radius = inkPenWidth(width) / 2.0F;
    std::vector<std::uint8_t> coverage;
    for (const InkStroke& stroke : strokes) {
        const std::vector<InkPoint> points = inkSmoothed(inkPixels(stroke.points, width, height));
        if (points.empty()) continue;
        const std::optional<StrokeMask> mask = strokeCoverage(points, radius, width, height, coverage);
        if (mask) paintCoverage(*mask, coverage, inkColour(stroke.color, stroke.alpha), data, stride);
    }
    cairo_surface_mark_dirty(surface.get());
    return InkImage(std::move(surface));
}

} // namespace kelvra
