#include "ink/ink_raster.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>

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

struct CairoDeleter {
    void operator()(cairo_t* cr) const noexcept { cairo_destroy(cr); }
};

InkPoint lerp3(InkPoint s, InkPoint p, InkPoint m, float a, float b, float c) {
    return {a * s.x + b * p.x + c * m.x, a * s.y + b * p.y + c * m.y};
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
    const std::unique_ptr<cairo_t, CairoDeleter> context(cairo_create(surface.get()));
    cairo_t* cr = context.get();
    if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) return std::nullopt;
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    const double pen = inkPenWidth(width);
    cairo_set_line_width(cr, pen);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    for (const InkStroke& stroke : strokes) {
        const std::vector<InkPoint> points = inkSmoothed(inkPixels(stroke.points, width, height));
        if (points.empty()) continue;
        const InkColour c = inkColour(stroke.color, stroke.alpha);
        cairo_set_source_rgba(cr, c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0);
        if (points.size() == 1) {
            cairo_new_path(cr);
            cairo_arc(cr, points[0].x, points[0].y, pen / 2.0, 0.0, 2.0 * M_PI);
            cairo_fill(cr);
            continue;
        }
        cairo_new_path(cr);
        cairo_move_to(cr, points[0].x, points[0].y);
        for (std::size_t i = 1; i < points.size(); ++i) cairo_line_to(cr, points[i].x, points[i].y);
        cairo_stroke(cr);
    }
    if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) return std::nullopt;
    cairo_surface_flush(surface.get());
    return InkImage(std::move(surface));
}

} // namespace kelvra
