#include "ink/ink_raster.h"

#include <cairo.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// Samples closer than this to the chord that replaces them are left out of the outline: the drawn
// edge stays within 1/32 pixel of the polyline through every sample, below what anti-aliasing
// shows, while the smoothed samples (about one pixel apart) shrink to a few longer segments.
constexpr float kOutlineTolerance = 1.0F / 32.0F;

// Whether every point (xs[i], ys[i]), i < count, lies within `tolerance2` (squared) of the segment
// a–b. With SSE2 (every x86-64) four points a step, each point's distance computed with the same
// operations, in the same order, as one at a time.
bool allNearSegment(InkPoint a, InkPoint b, const float* xs, const float* ys, std::size_t count, float tolerance2) {
    const float dx = b.x - a.x, dy = b.y - a.y;
    const float length2 = dx * dx + dy * dy;
    const float inverse = length2 > 0.0F ? 1.0F / length2 : 0.0F;
    std::size_t i = 0;
#if defined(__x86_64__)
    const __m128 ax = _mm_set1_ps(a.x), ay = _mm_set1_ps(a.y), vdx = _mm_set1_ps(dx), vdy = _mm_set1_ps(dy);
    const __m128 vinverse = _mm_set1_ps(inverse), zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0F);
    const __m128 limit = _mm_set1_ps(tolerance2);
    __m128 far = _mm_setzero_ps();
    for (; i + 4 <= count; i += 4) {
        __m128 px = _mm_sub_ps(_mm_loadu_ps(xs + i), ax);
        __m128 py = _mm_sub_ps(_mm_loadu_ps(ys + i), ay);
        __m128 t = _mm_mul_ps(_mm_add_ps(_mm_mul_ps(px, vdx), _mm_mul_ps(py, vdy)), vinverse);
        t = _mm_min_ps(one, _mm_max_ps(zero, t)); // (t < 0 ? 0 : t), then (1 < t ? 1 : t)
        px = _mm_sub_ps(px, _mm_mul_ps(t, vdx));
        py = _mm_sub_ps(py, _mm_mul_ps(t, vdy));
        far = _mm_or_ps(far, _mm_cmpgt_ps(_mm_add_ps(_mm_mul_ps(px, px), _mm_mul_ps(py, py)), limit));
    }
    if (_mm_movemask_ps(far) != 0) return false;
#endif
    for (; i < count; ++i) {
        float px = xs[i] - a.x, py = ys[i] - a.y;
        const float t = std::clamp((px * dx + py * dy) * inverse, 0.0F, 1.0F);
        px -= t * dx;
        py -= t * dy;
        if (px * px + py * py > tolerance2) return false;
    }
    return true;
}

// A chord spans at most this many samples, so a long straight run costs no more than a curved one.
constexpr std::size_t kMaxChordSamples = 48;

// The polyline's points without those within kOutlineTolerance of the chord between the points kept
// on either side: from each kept point the chord reaches as far along as every sample it passes
// stays within the tolerance. The first and last points stay.
std::vector<InkPoint> outlinePoints(const std::vector<InkPoint>& points) {
    if (points.size() < 3) return points;
    const float tolerance2 = kOutlineTolerance * kOutlineTolerance;
    std::vector<float> xs(points.size()), ys(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        xs[i] = points[i].x;
        ys[i] = points[i].y;
    }
    std::vector<InkPoint> out{points.front()};
    for (std::size_t anchor = 0; anchor + 1 < points.size();) {
        std::size_t end = anchor + 1;
        const std::size_t limit = std::min(points.size() - 1, anchor + kMaxChordSamples);
        for (std::size_t next = end + 1; next <= limit; ++next) {
            if (!allNearSegment(points[anchor], points[next], xs.data() + anchor + 1, ys.data() + anchor + 1,
                                next - anchor - 1, tolerance2))
                break;
            end = next;
        }
        out.push_back(points[end]);
        anchor = end;
    }
    return out;
}

// floor and ceil for the picture's coordinates (a few pen widths beyond its edges at most), without
// the library calls.
constexpr float kCoordinateOffset = 16384.0F;
int floorPixel(float v) { return static_cast<int>(v + kCoordinateOffset) - static_cast<int>(kCoordinateOffset); }
int ceilPixel(float v) { return -floorPixel(-v); }

// memset for the short runs of coverage cells (a pen is at most 8 pixels wide; runs of a row
// average a few dozen cells): up to 32 bytes as two overlapping stores of 16 or of 8, without a
// library call.
void fillCells(std::uint8_t* cells, std::uint8_t value, std::size_t count) {
    if (count > 32) {
        std::memset(cells, value, count);
        return;
    }
    std::uint8_t block[16];
    std::memset(block, value, sizeof block);
    if (count >= 16) {
        std::memcpy(cells, block, 16);
        std::memcpy(cells + count - 16, block, 16);
    } else if (count >= 8) {
        std::memcpy(cells, block, 8);
        std::memcpy(cells + count - 8, block, 8);
    } else {
        for (std::size_t i = 0; i < count; ++i) cells[i] = value;
    }
}

// Float rounding at the inner edge must never round a rim pixel up to full coverage.
constexpr float kRimSlack = 1e-3F;

// One stroke's coverage, 0…255 per pixel of its box: the union of a disc of the pen's radius at
// every point and a band of the pen's width along every segment — the polyline stroked with round
// caps and joins. A pixel's coverage follows its centre's distance d to the outline, reach − d
// clamped to 0…1 with reach = radius + ½, so a stroke crossing itself is no denser where it
// overlaps. Pixels deeper than radius − ½ are filled by rows; only the rim is measured. Each row
// remembers the columns it touched, so painting and clearing visit only those.
class StrokeCoverage {
public:
    // The picture's size and the pen's radius; the cells stay allocated (and all 0) between pictures.
    void setPicture(int width, int height, float radius) {
        width_ = width;
        height_ = height;
        reach_ = radius + 0.5F;
        inner_ = std::max(0.0F, radius - 0.5F);
        if (reach_ != stampReach_) makeStamps();
    }

    // Builds the coverage of `points`; false when the stroke lies wholly outside the picture.
    bool build(const std::vector<InkPoint>& points) {
        float minX = points.front().x, maxX = minX, minY = points.front().y, maxY = minY;
        for (const InkPoint& p : points) {
            minX = std::min(minX, p.x);
            maxX = std::max(maxX, p.x);
            minY = std::min(minY, p.y);
            maxY = std::max(maxY, p.y);
        }
        left_ = std::max(0, floorPixel(minX - reach_));
        top_ = std::max(0, floorPixel(minY - reach_));
        const int right = std::min(width_, ceilPixel(maxX + reach_) + 1);
        const int bottom = std::min(height_, ceilPixel(maxY + reach_) + 1);
        if (right <= left_ || bottom <= top_) return false;
        boxWidth_ = right - left_;
        rows_ = bottom - top_;
        const std::size_t cells = static_cast<std::size_t>(boxWidth_) * static_cast<std::size_t>(rows_);
        // The touched cells go back to 0 after painting; a stamp's row may reach past the last one.
        if (cells_.size() < cells + kStampSide) cells_.resize(cells + kStampSide, 0);
        runs_.clear();
        lastRun_.assign(static_cast<std::size_t>(rows_), kNoRun);
        for (const InkPoint& p : points) disc(p);
        for (std::size_t i = 0; i + 1 < points.size(); ++i) band(points[i], points[i + 1]);
        return true;
    }

    // Calls paint(y, x, cover, count) once for every run of touched columns, row by row, then
    // clears them.
    template <typename Paint> void drain(Paint&& paint) {
        // The runs by row (counting sort), then by first column within the row, where the outline's
        // path order mostly has them already.
        rowStart_.assign(static_cast<std::size_t>(rows_) + 1, 0);
        for (const Run& run : runs_) ++rowStart_[static_cast<std::size_t>(run.row) + 1];
        for (std::size_t r = 0; r < static_cast<std::size_t>(rows_); ++r) rowStart_[r + 1] += rowStart_[r];
        byRow_.resize(runs_.size());
        for (const Run& run : runs_) byRow_[rowStart_[static_cast<std::size_t>(run.row)]++] = run;
        // Each row's start has moved to its end: row r now spans rowStart_[r − 1]…rowStart_[r].
        const auto byFirst = [](const Run& a, const Run& b) { return a.first < b.first; };
        std::size_t begin = 0;
        for (std::size_t r = 0; r < static_cast<std::size_t>(rows_); ++r) {
            const std::size_t end = rowStart_[r];
            const auto first = byRow_.begin() + static_cast<std::ptrdiff_t>(begin);
            const auto last = byRow_.begin() + static_cast<std::ptrdiff_t>(end);
            if (!std::is_sorted(first, last, byFirst)) std::sort(first, last, byFirst);
            for (std::size_t i = begin; i < end;) {
                const int from = byRow_[i].first;
                int to = byRow_[i].end;
                for (++i; i < end && byRow_[i].first <= to; ++i) to = std::max(to, byRow_[i].end);
                std::uint8_t* cells = row(static_cast<int>(r)) + (from - left_);
                paint(top_ + static_cast<int>(r), from, cells, to - from);
                fillCells(cells, 0, static_cast<std::size_t>(to - from));
            }
            begin = end;
        }
    }

private:
    std::uint8_t* row(int r) {
        return cells_.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(boxWidth_);
    }

    // Pixel rows whose centres lie within `reach` of the vertical range low…high.
    std::pair<int, int> rowsNear(float low, float high) const {
        const int first = std::max(top_, ceilPixel(low - reach_ - 0.5F));
        const int end = std::min(top_ + rows_, floorPixel(high + reach_ - 0.5F) + 1);
        return {first, end};
    }

    // Columns whose centres lie in low…high, within the box.
    std::pair<int, int> columns(float low, float high) const {
        const int first = std::max(left_, ceilPixel(low - 0.5F));
        const int end = std::min(left_ + boxWidth_, floorPixel(high - 0.5F) + 1);
        return {first, end};
    }

    // Row y: the outer span's columns get `measure(x)` (rim, 0…1) unless inside the inner span,
    // which is filled.
    template <typename Measure>
    void spanRow(int y, float outerLow, float outerHigh, float innerLow, float innerHigh, Measure&& measure) {
        const auto [first, end] = columns(outerLow, outerHigh);
        if (first >= end) return;
        const int r = y - top_;
        touched(r, first, end);
        std::uint8_t* cells = row(r) - left_;
        // Centres strictly inside the inner span (less the slack) are fully covered.
        const float fillLow = innerLow + kRimSlack, fillHigh = innerHigh - kRimSlack;
        int fillFirst = end, fillEnd = end;
        if (fillLow < fillHigh) {
            fillFirst = std::max(first, floorPixel(fillLow - 0.5F) + 1);
            fillEnd = std::min(end, ceilPixel(fillHigh - 0.5F));
            if (fillFirst < fillEnd)
                fillCells(cells + fillFirst, 255, static_cast<std::size_t>(fillEnd - fillFirst));
            else
                fillFirst = fillEnd = end;
        }
        auto rim = [&](int from, int to) {
            for (int x = from; x < to; ++x) {
                const float c = std::clamp(measure(static_cast<float>(x) + 0.5F), 0.0F, 1.0F);
                cells[x] = std::max(cells[x], static_cast<std::uint8_t>(c * 255.0F + 0.5F));
            }
        };
        rim(first, fillFirst);
        rim(fillEnd, end);
    }

    // A disc's coverage depends only on where its centre lies within its pixel, so it comes from a
    // stamp made for the middle of that 1/16 × 1/16 of the pixel (the edge moves by 1/32 pixel at
    // most, as much as the outline's simplification allows), a row of 16 cells at a time. The
    // stamp's first cell lies kStampHalf pixels before the centre's pixel in either direction.
    static constexpr int kStampSteps = 16;
    static constexpr int kStampSide = 16;
    static constexpr int kStampHalf = 5;
    struct Stamp {
        std::uint8_t cells[kStampSide][kStampSide] = {};
        int first[kStampSide] = {}, end[kStampSide] = {}; // each row's covered columns
        int left = kStampSide, right = 0, top = kStampSide, bottom = 0; // the covered box
    };

    void makeStamps() {
        stampReach_ = reach_;
        stamps_.clear();
        if (reach_ + 0.5F > static_cast<float>(kStampHalf)) return; // a wider pen measures every disc
        stamps_.resize(kStampSteps * kStampSteps);
        for (int qy = 0; qy < kStampSteps; ++qy)
            for (int qx = 0; qx < kStampSteps; ++qx) {
                Stamp& stamp = stamps_[static_cast<std::size_t>(qy * kStampSteps + qx)];
                const float fx = (static_cast<float>(qx) + 0.5F) / kStampSteps;
                const float fy = (static_cast<float>(qy) + 0.5F) / kStampSteps;
                for (int j = 0; j < kStampSide; ++j) {
                    stamp.first[j] = kStampSide;
                    for (int i = 0; i < kStampSide; ++i) {
                        const float dx = static_cast<float>(i - kStampHalf) + 0.5F - fx;
                        const float dy = static_cast<float>(j - kStampHalf) + 0.5F - fy;
                        const float c = std::clamp(reach_ - std::sqrt(dx * dx + dy * dy), 0.0F, 1.0F);
                        const auto cell = static_cast<std::uint8_t>(c * 255.0F + 0.5F);
                        stamp.cells[j][i] = cell;
                        if (cell == 0) continue;
                        stamp.first[j] = std::min(stamp.first[j], i);
                        stamp.end[j] = i + 1;
                    }
                    if (stamp.end[j] == 0) continue;
                    stamp.left = std::min(stamp.left, stamp.first[j]);
                    stamp.right = std::max(stamp.right, stamp.end[j]);
                    stamp.top = std::min(stamp.top, j);
                    stamp.bottom = j + 1;
                }
            }
    }

    // False when the stamp would reach outside the box (at the picture's edges): measured instead.
    bool stamped(InkPoint centre) {
        if (stamps_.empty()) return false;
        const int px = floorPixel(centre.x), py = floorPixel(centre.y);
        const int qx = std::clamp(static_cast<int>((centre.x - static_cast<float>(px)) * kStampSteps), 0, kStampSteps - 1);
        const int qy = std::clamp(static_cast<int>((centre.y - static_cast<float>(py)) * kStampSteps), 0, kStampSteps - 1);
        const Stamp& stamp = stamps_[static_cast<std::size_t>(qy * kStampSteps + qx)];
        const int x0 = px - kStampHalf, y0 = py - kStampHalf;
        if (x0 < left_ || x0 + stamp.right > left_ + boxWidth_ || y0 + stamp.top < top_ ||
            y0 + stamp.bottom > top_ + rows_)
            return false;
        for (int j = stamp.top; j < stamp.bottom; ++j) {
            if (stamp.end[j] == 0) continue;
            const int r = y0 + j - top_;
            std::uint8_t* cells = row(r) + (x0 - left_);
            // Local copies that cannot alias each other: the loop becomes one vector maximum.
            std::uint8_t line[kStampSide], now[kStampSide];
            std::memcpy(line, stamp.cells[j], kStampSide);
            std::memcpy(now, cells, kStampSide);
            for (int i = 0; i < kStampSide; ++i) now[i] = now[i] > line[i] ? now[i] : line[i];
            std::memcpy(cells, now, kStampSide);
            touched(r, x0 + stamp.first[j], x0 + stamp.end[j]);
        }
        return true;
    }

    void disc(InkPoint centre) {
        if (stamped(centre)) return;
        const auto [first, end] = rowsNear(centre.y, centre.y);
        const float outer2 = reach_ * reach_, inner2 = inner_ * inner_;
        for (int y = first; y < end; ++y) {
            const float dy = static_cast<float>(y) + 0.5F - centre.y;
            const float h2 = outer2 - dy * dy;
            if (h2 < 0.0F) continue;
            const float h = std::sqrt(h2);
            const float ih2 = inner2 - dy * dy;
            const float ih = ih2 > 0.0F ? std::sqrt(ih2) : -1.0F;
            const float dy2 = dy * dy;
            spanRow(y, centre.x - h, centre.x + h, centre.x - ih, centre.x + ih, [&](float cx) {
                const float dx = cx - centre.x;
                return reach_ - std::sqrt(dx * dx + dy2);
            });
        }
    }

    // The rectangle between the end discs of segment a–b: along it 0…length, across it ±reach. Per
    // row, each edge of the outer and the inner span is a linear function of the row's height above
    // a (no division per row).
    void band(InkPoint a, InkPoint b) {
        const float dx = b.x - a.x, dy = b.y - a.y;
        const float length = std::sqrt(dx * dx + dy * dy);
        if (!(length > 0.0F)) return;
        const float ux = dx / length, uy = dy / length;
        const auto [first, end] = rowsNear(std::min(a.y, b.y), std::max(a.y, b.y));
        constexpr float kInfinity = std::numeric_limits<float>::infinity();
        // x − a.x within which along = (x − a.x)·ux + ry·uy lies in 0…length: from ry·alongSlope to
        // ry·alongSlope + alongSpan (either way round), or everywhere or nowhere when ux is 0.
        const bool alongLimits = std::fabs(ux) > 1e-6F;
        const float alongSlope = alongLimits ? -uy / ux : 0.0F;
        const float alongSpan = alongLimits ? length / ux : 0.0F;
        const float alongLowAt = std::min(0.0F, alongSpan), alongHighAt = std::max(0.0F, alongSpan);
        // …and across = ry·ux − (x − a.x)·uy within ±r: ry·acrossSlope ± r / |uy|, or everywhere
        // when |ry·ux| ≤ r if uy is 0.
        const bool acrossLimits = std::fabs(uy) > 1e-6F;
        const float acrossSlope = acrossLimits ? ux / uy : 0.0F;
        const float outerHalf = acrossLimits ? reach_ / std::fabs(uy) : 0.0F;
        const float innerHalf = acrossLimits ? inner_ / std::fabs(uy) : 0.0F;
        for (int y = first; y < end; ++y) {
            const float ry = static_cast<float>(y) + 0.5F - a.y;
            float alongLow = -kInfinity, alongHigh = kInfinity;
            if (alongLimits) {
                const float start = ry * alongSlope;
                alongLow = start + alongLowAt;
                alongHigh = start + alongHighAt;
            } else if (ry * uy < 0.0F || ry * uy > length) {
                continue;
            }
            const float across = ry * ux;
            float outerLow = alongLow, outerHigh = alongHigh, innerLow = alongLow, innerHigh = alongHigh;
            if (acrossLimits) {
                const float middle = ry * acrossSlope;
                outerLow = std::max(outerLow, middle - outerHalf);
                outerHigh = std::min(outerHigh, middle + outerHalf);
                innerLow = std::max(innerLow, middle - innerHalf);
                innerHigh = std::min(innerHigh, middle + innerHalf);
            } else {
                if (std::fabs(across) > reach_) continue;
                if (std::fabs(across) > inner_) {
                    innerLow = kInfinity;
                    innerHigh = -kInfinity;
                }
            }
            if (outerLow > outerHigh) continue;
            spanRow(y, a.x + outerLow, a.x + outerHigh, a.x + innerLow, a.x + innerHigh,
                    [&](float cx) { return reach_ - std::fabs(across - (cx - a.x) * uy); });
        }
    }

    // Columns first…end of box row r are painted; joined to the row's latest run when they meet it
    // (the outline's pieces come in path order, so most do).
    void touched(int r, int first, int end) {
        std::size_t& last = lastRun_[static_cast<std::size_t>(r)];
        if (last != kNoRun) {
            Run& run = runs_[last];
            if (first <= run.end && end >= run.first) {
                run.first = std::min(run.first, first);
                run.end = std::max(run.end, end);
                return;
            }
        }
        last = runs_.size();
        runs_.push_back({r, first, end});
    }

    struct Run {
        int row, first, end;
    };
    static constexpr std::size_t kNoRun = std::numeric_limits<std::size_t>::max();

    int width_ = 0, height_ = 0;
    float reach_ = 0.0F, inner_ = 0.0F;
    int left_ = 0, top_ = 0, boxWidth_ = 0, rows_ = 0;
    std::vector<std::uint8_t> cells_;
    std::vector<Stamp> stamps_; // for discs of reach stampReach_
    float stampReach_ = -1.0F;
    std::vector<Run> runs_;
    std::vector<std::size_t> lastRun_; // per box row, its latest run in runs_
    std::vector<std::size_t> rowStart_;
    std::vector<Run> byRow_;
};

// value × by / 255, rounded (exact for 8-bit values).
std::uint32_t scale255(std::uint32_t value, std::uint32_t by) {
    const std::uint32_t t = value * by + 128;
    return (t + (t >> 8)) >> 8;
}

// Painting "over" eight pixels per step, for processors with AVX2 (checked at run time; the build
// itself assumes plain x86-64). Every channel in a 16-bit lane, each pixel's coverage spread over
// its four lanes; the same arithmetic as the per-pixel loop below, lane by lane: with t = a·b + 128,
// (t + (t >> 8)) >> 8 equals (t · 257) >> 16 for every t below 2^16, one `vpmulhuw`. A channel's
// painted part and kept part add up to at most 255, so packing back to bytes never saturates.
#if defined(__x86_64__)
#define KELVRA_AVX2 __attribute__((target("avx2"), always_inline)) inline

struct OverAvx2 {
    __m256i alpha, channels, half, by257, full;
    __m128i spread;
};

// a × b / 255, rounded, in every 16-bit lane.
KELVRA_AVX2 __m256i scaleAvx2(const OverAvx2& k, __m256i a, __m256i b) {
    return _mm256_mulhi_epu16(_mm256_add_epi16(_mm256_mullo_epi16(a, b), k.half), k.by257);
}

// Four pixels and their four coverage bytes, in 16-bit lanes.
KELVRA_AVX2 __m256i overFourAvx2(const OverAvx2& k, __m128i pixels, std::uint32_t covers) {
    const __m256i old = _mm256_cvtepu8_epi16(pixels);
    const __m256i c = _mm256_cvtepu8_epi16(_mm_shuffle_epi8(_mm_cvtsi32_si128(static_cast<int>(covers)), k.spread));
    const __m256i painted = scaleAvx2(k, c, k.alpha);
    return _mm256_add_epi16(scaleAvx2(k, painted, k.channels), scaleAvx2(k, old, _mm256_sub_epi16(k.full, painted)));
}

KELVRA_AVX2 __m256i overEightAvx2(const OverAvx2& k, __m256i pixels, std::uint64_t covers) {
    const __m256i low = overFourAvx2(k, _mm256_castsi256_si128(pixels), static_cast<std::uint32_t>(covers));
    const __m256i high = overFourAvx2(k, _mm256_extracti128_si256(pixels, 1), static_cast<std::uint32_t>(covers >> 32));
    // packus interleaves the 128-bit halves; the permute puts the pixels back in order.
    return _mm256_permute4x64_epi64(_mm256_packus_epi16(low, high), 0xD8);
}

__attribute__((target("avx2"))) void paintOverAvx2(InkColour colour, std::uint32_t* out, const std::uint8_t* cover,
                                                   int count) {
    OverAvx2 k;
    k.alpha = _mm256_set1_epi16(colour.alpha);
    // A pixel's bytes in memory: blue, green, red, alpha; 255 in the alpha lane paints the alpha itself.
    k.channels = _mm256_setr_epi16(colour.blue, colour.green, colour.red, 255, colour.blue, colour.green, colour.red,
                                   255, colour.blue, colour.green, colour.red, 255, colour.blue, colour.green,
                                   colour.red, 255);
    k.half = _mm256_set1_epi16(128);
    k.by257 = _mm256_set1_epi16(257);
    k.full = _mm256_set1_epi16(255);
    k.spread = _mm_setr_epi8(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
    int x = 0;
    for (; x + 8 <= count; x += 8) {
        std::uint64_t covers = 0;
        std::memcpy(&covers, cover + x, 8);
        auto* at = reinterpret_cast<__m256i*>(out + x);
        _mm256_storeu_si256(at, overEightAvx2(k, _mm256_loadu_si256(at), covers));
    }
    if (x == count) return;
    // The last one to seven pixels through a mask: nothing past the run is read or written.
    const int left = count - x;
    const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(left), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    std::uint64_t covers = 0;
    std::memcpy(&covers, cover + x, static_cast<std::size_t>(left));
    auto* at = reinterpret_cast<int*>(out + x);
    _mm256_maskstore_epi32(at, mask, overEightAvx2(k, _mm256_maskload_epi32(at, mask), covers));
}
#undef KELVRA_AVX2

bool processorHasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#else
bool processorHasAvx2() { return false; }
#endif

std::atomic<bool> vectorPainting{true};

// Paints a colour at its alpha through coverage over what is already there (premultiplied
// "over"); the picture's pixels are native-endian 0xAARRGGBB words. Where the processor has AVX2,
// eight pixels a step (above); else per pixel: what a coverage value paints over nothing, and how
// much of the old pixel it leaves, are looked up, and the old pixel is scaled two channels at a
// time in 16-bit lanes of one word, without a branch. With no coverage the pixel stays as it was.
class CoveragePainter {
public:
    explicit CoveragePainter(InkColour colour)
        : colour_(colour), vectors_(processorHasAvx2() && vectorPainting.load(std::memory_order_relaxed)) {
        if (vectors_) return;
        for (std::uint32_t c = 0; c < 256; ++c) {
            const std::uint32_t alpha = scale255(colour.alpha, c);
            keep_[c] = 255 - alpha;
            overNothing_[c] = (alpha << 24) | (scale255(colour.red, alpha) << 16) |
                              (scale255(colour.green, alpha) << 8) | scale255(colour.blue, alpha);
        }
    }

    void paint(std::uint32_t* out, const std::uint8_t* cover, int count) const {
        if (colour_.alpha == 0) return;
#if defined(__x86_64__)
        if (vectors_) {
            paintOverAvx2(colour_, out, cover, count);
            return;
        }
#endif
        for (int x = 0; x < count; ++x) {
            const std::uint8_t c = cover[x];
            out[x] = overNothing_[c] + scaled(out[x], keep_[c]);
        }
    }

private:
    // scale255() of all four channels of a pixel: red and blue in one word, alpha and green in
    // another. Each lane's product stays below 2^16, so no lane carries into the next.
    static std::uint32_t scaled(std::uint32_t pixel, std::uint32_t by) {
        constexpr std::uint32_t kLanes = 0x00FF00FFU;
        std::uint32_t rb = (pixel & kLanes) * by + 0x00800080U;
        rb = ((rb + ((rb >> 8) & kLanes)) >> 8) & kLanes;
        std::uint32_t ag = ((pixel >> 8) & kLanes) * by + 0x00800080U;
        ag = (ag + ((ag >> 8) & kLanes)) & ~kLanes;
        return rb | ag;
    }

    const InkColour colour_;
    const bool vectors_;
    std::uint32_t keep_[256] = {};
    std::uint32_t overNothing_[256] = {};
};

} // namespace

bool setInkVectorPainting(bool enabled) {
    vectorPainting.store(enabled, std::memory_order_relaxed);
    return enabled && processorHasAvx2();
}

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

namespace {

// Pictures are painted a band of rows at a time, every stroke's runs in that band in stroke order
// after clearing the previous picture's runs there: the band's pixels stay in the cache while all
// strokes paint them (a 3840×2160 picture is 33 MB; stroke after stroke over the whole of it, each
// pixel came from memory once for the clearing and again for every stroke).
constexpr int kBandRows = 32;

// Runs sorted by band of rows (a counting sort: stable, so strokes keep their order in each band).
// After the call band b's runs are sorted[starts[b]] … sorted[starts[b + 1]].
template <typename Run>
void sortByBand(const std::vector<Run>& runs, int bands, std::vector<Run>& sorted, std::vector<std::size_t>& starts) {
    starts.assign(static_cast<std::size_t>(bands) + 1, 0);
    for (const Run& run : runs) ++starts[static_cast<std::size_t>(run.y / kBandRows) + 1];
    for (std::size_t b = 0; b < static_cast<std::size_t>(bands); ++b) starts[b + 1] += starts[b];
    sorted.resize(runs.size());
    for (const Run& run : runs) sorted[starts[static_cast<std::size_t>(run.y / kBandRows)]++] = run;
    // Each band's start has moved to its end; move them back.
    for (std::size_t b = static_cast<std::size_t>(bands); b > 0; --b) starts[b] = starts[b - 1];
    starts[0] = 0;
}

std::atomic<std::uint64_t> pictureSerial{0};

} // namespace

struct InkWorkspace {
    // One stroke's run of coverage waiting to be painted; its bytes are covers[offset …].
    struct CoverRun {
        int y, x, count;
        std::uint32_t stroke;
        std::size_t offset;
    };

    std::optional<InkImage> image;
    // Set while painting; still set at the next call when a paint was cut off (out of memory), so
    // neither the painted runs nor the coverage cells can be trusted and both start over.
    bool interrupted = false;
    StrokeCoverage coverage;
    std::vector<std::vector<InkPoint>> outlines;
    std::vector<CoveragePainter> painters;
    std::vector<CoverRun> pending, pendingByBand;
    std::vector<std::uint8_t> covers;
    std::vector<InkRun> clearedByBand;
    std::vector<std::size_t> pendingStarts, clearedStarts;

    const InkImage* paint(int width, int height, const std::vector<InkStroke>& strokes) {
        if (width < kMinInkSide || height < kMinInkSide) return nullptr;
        if (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > kMaxInkPixels) return nullptr;
        for (const InkStroke& stroke : strokes)
            if (std::any_of(stroke.points.begin(), stroke.points.end(), [](float v) { return std::isnan(v); }))
                return nullptr;
        outlines.resize(strokes.size());
        for (std::size_t i = 0; i < strokes.size(); ++i)
            outlines[i] = outlinePoints(inkSmoothed(inkPixels(strokes[i].points, width, height)));
        bool created = false;
        if (!image || image->width() != width || image->height() != height) {
            // A new image surface starts fully transparent.
            std::unique_ptr<cairo_surface_t, CairoSurfaceDeleter> surface(
                cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
            if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
            image.emplace(std::move(surface));
            interrupted = false;
            created = true;
        }
        // After a paint that was cut off, the whole picture is cleared.
        const bool wipe = interrupted;
        if (wipe) coverage = StrokeCoverage();
        interrupted = true;
        cairo_surface_t* const surface = image->surface();
        cairo_surface_flush(surface);
        std::uint8_t* const data = cairo_image_surface_get_data(surface);
        const std::ptrdiff_t stride = cairo_image_surface_get_stride(surface);

        // Every stroke's coverage first, kept as runs; then the picture, band by band.
        coverage.setPicture(width, height, inkPenWidth(width) / 2.0F);
        pending.clear();
        covers.clear();
        painters.clear();
        painters.reserve(strokes.size());
        for (std::size_t i = 0; i < strokes.size(); ++i) {
            const InkColour colour = inkColour(strokes[i].color, strokes[i].alpha);
            if (colour.alpha == 0 || outlines[i].empty() || !coverage.build(outlines[i])) continue;
            const auto stroke = static_cast<std::uint32_t>(painters.size());
            painters.emplace_back(colour);
            coverage.drain([&](int y, int x, const std::uint8_t* cover, int count) {
                pending.push_back({y, x, count, stroke, covers.size()});
                covers.insert(covers.end(), cover, cover + count);
            });
        }
        const int bands = (height + kBandRows - 1) / kBandRows;
        sortByBand(pending, bands, pendingByBand, pendingStarts);
        std::vector<InkRun>& cleared = image->cleared_;
        std::swap(cleared, image->painted_);
        if (created || wipe) cleared.clear();
        sortByBand(cleared, bands, clearedByBand, clearedStarts);
        std::vector<InkRun>& painted = image->painted_;
        painted.clear();
        painted.reserve(pending.size());
        for (const CoverRun& run : pending) painted.push_back({run.y, run.x, run.count});

        const auto pixels = [&](int y, int x) {
            return reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride) + x;
        };
        if (wipe)
            std::memset(data, 0, static_cast<std::size_t>(stride) * static_cast<std::size_t>(height));
        for (std::size_t b = 0; b < static_cast<std::size_t>(bands); ++b) {
            for (std::size_t i = clearedStarts[b]; i < clearedStarts[b + 1]; ++i) {
                const InkRun& run = clearedByBand[i];
                std::memset(pixels(run.y, run.x), 0, 4 * static_cast<std::size_t>(run.count));
            }
            for (std::size_t i = pendingStarts[b]; i < pendingStarts[b + 1]; ++i) {
                const CoverRun& run = pendingByBand[i];
                painters[run.stroke].paint(pixels(run.y, run.x), covers.data() + run.offset, run.count);
            }
        }
        image->replaced_ = created || wipe ? 0 : image->serial_;
        image->serial_ = ++pictureSerial;
        interrupted = false;
        cairo_surface_mark_dirty(surface);
        return &*image;
    }
};

InkRasteriser::InkRasteriser() : workspace_(std::make_unique<InkWorkspace>()) {}
InkRasteriser::~InkRasteriser() = default;
InkRasteriser::InkRasteriser(InkRasteriser&&) noexcept = default;
InkRasteriser& InkRasteriser::operator=(InkRasteriser&&) noexcept = default;

const InkImage* InkRasteriser::paint(int width, int height, const std::vector<InkStroke>& strokes) {
    return workspace_->paint(width, height, strokes);
}

std::optional<InkImage> rasteriseInk(int width, int height, const std::vector<InkStroke>& strokes) {
    InkWorkspace workspace;
    if (workspace.paint(width, height, strokes) == nullptr) return std::nullopt;
    return std::move(workspace.image);
}

} // namespace kelvra
