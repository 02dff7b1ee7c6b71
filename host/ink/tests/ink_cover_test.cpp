// The covers of a drawing, checked against the rasteriser's own pictures: every painted pixel lies in
// a cover rectangle, the rectangles stay few and apart, scattered ink is not covered as one box, and
// the painted runs found in the covers are exactly the painted pixels.
#include "ink/ink_cover.h"
#include "ink/bench/raster_figures.h" // the benchmark's wavy strokes
#include "ink/ink_raster.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kelvra {
namespace {

// Dots spread over a grid: each needs its own tile, so the cap has to merge them.
std::vector<InkStroke> scatteredDots(int across) {
    // Returns across × across one-point strokes, placed half a cell in from the left and three
    // tenths of a cell down. With `across` 9 on a 1920 x 1080 picture, the dots stand about 213 px
    // apart sideways and 120 px apart downwards, the first near (107, 36).
    std::vector<InkStroke> strokes;
    for (int i = 0; i < across; ++i)
        for (int j = 0; j < across; ++j)
            strokes.push_back({"#000000", 1.0F,
                               {(static_cast<float>(i) + 0.5F) / static_cast<float>(across),
                                (static_cast<float>(j) + 0.3F) / static_cast<float>(across)}});
    return strokes;
}

struct CoverCase {
    const char* name;
    int width, height;
    std::vector<InkStroke> strokes;
    // The cap handed to `inkCoverRects`; cases that leave it out run with the default cap.
    std::size_t maxRects = kMaxInkCoverRects;
};

class Cover : public ::testing::TestWithParam<CoverCase> {};

// Keeps two maps with a byte per pixel: `inside` for the cover rectangles and `inRun` for the
// painted runs. Both are then compared with the alpha of the rasterised picture.
TEST_P(Cover, holdsEveryPaintedPixelInFewSeparateRectangles) {
    const CoverCase& c = GetParam();
    const auto image = rasteriseInk(c.width, c.height, c.strokes);
    ASSERT_TRUE(image);
    const std::vector<InkRect> rects = inkCoverRects(c.strokes, c.width, c.height, c.maxRects);
    ASSERT_FALSE(rects.empty());
    EXPECT_LE(rects.size(), c.maxRects);
    // The width is multiplied as `std::size_t`, so the product is not limited to the range of
    // `int`.
    std::vector<std::uint8_t> inside(static_cast<std::size_t>(c.width) * c.height, 0);
    for (const InkRect& r : rects) {
        // These are assertions rather than expectations because the loops below index `inside`
        // with the rectangle's coordinates. A rectangle reaching past the picture has to end the
        // test before it writes out of range.
        ASSERT_GT(r.width, 0);
        ASSERT_GT(r.height, 0);
        ASSERT_GE(r.x, 0);
        ASSERT_GE(r.y, 0);
        ASSERT_LE(r.x + r.width, c.width);
        ASSERT_LE(r.y + r.height, c.height);
        for (std::int64_t y = r.y; y < r.y + r.height; ++y)
            for (std::int64_t x = r.x; x < r.x + r.width; ++x) {
                std::uint8_t& cell = inside[static_cast<std::size_t>(y) * c.width + x];
                // Rectangles may touch, but a pixel already marked belongs to an earlier one.
                ASSERT_EQ(cell, 0) << "rectangles overlap at " << x << "," << y;
                cell = 1;
            }
    }
    // The painted runs inside the covers are exactly the painted pixels, each once.
    std::vector<std::uint8_t> inRun(inside.size(), 0);
    for (const InkSpan& run : inkPaintedSpans(*image, rects)) {
        ASSERT_LT(run.left, run.right);
        // `right` is exclusive: a run with left 3 and right 5 marks pixels 3 and 4.
        for (std::int32_t x = run.left; x < run.right; ++x) {
            std::uint8_t& cell = inRun[static_cast<std::size_t>(run.y) * c.width + x];
            ASSERT_EQ(cell, 0) << "runs overlap at " << x << "," << run.y;
            cell = 1;
        }
    }
    // Counted so that a blank picture fails the test instead of passing with nothing to compare.
    int painted = 0;
    for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < c.width; ++x) {
            const bool isPainted = image->pixel(x, y).alpha != 0;
            // Checked in both directions: a painted pixel missing from the runs fails, and so does
            // a transparent pixel inside one.
            ASSERT_EQ(inRun[static_cast<std::size_t>(y) * c.width + x], isPainted ? 1 : 0) << "run at " << x << "," << y;
            // Rectangles may hold transparent pixels, so the containment check below applies to
            // painted ones alone.
            if (!isPainted) continue;
            ++painted;
            ASSERT_EQ(inside[static_cast<std::size_t>(y) * c.width + x], 1) << "painted pixel outside at " << x << "," << y;
        }
    EXPECT_GT(painted, 0);
}

// `dotOnATileCorner` puts its dot at pixel (64, 32). `cornersAndEdges` includes coordinates
// outside 0 to 1. The last two cases lower the cap, so 81 dots must fit in 6 rectangles and 16
// dots in a single one.
INSTANTIATE_TEST_SUITE_P(
    Ink, Cover,
    ::testing::Values(
        CoverCase{"dot", 400, 300, {{"#ff0000", 1.0F, {0.5F, 0.5F}}}},
        CoverCase{"dotOnATileCorner", 640, 480, {{"#ff0000", 1.0F, {0.1F, 0.2F / 3.0F}}}},
        CoverCase{"twoEqualPoints", 1920, 1080, {{"#ff0000", 0.5F, {0.3F, 0.3F, 0.3F, 0.3F}}}},
        CoverCase{"cornersAndEdges",
                  1920,
                  1080,
                  {{"#ff0000", 1.0F, {0.0F, 0.0F}},
                   {"#ff0000", 1.0F, {1.0F, 1.0F}},
                   {"#00ff00", 1.0F, {-0.2F, 0.5F, 0.0F, 0.7F}},
                   {"#0000ff", 1.0F, {1.2F, -0.1F, 1.0F, 0.3F}}}},
        CoverCase{"longDiagonal", 1920, 1080, {{"#ff0000", 1.0F, {0.02F, 0.03F, 0.97F, 0.95F}}}},
        CoverCase{"sharpTurnsSmoothed",
                  1000,
                  700,
                  {{"#ff0000", 1.0F, {0.1F, 0.1F, 0.9F, 0.1F, 0.9F, 0.9F, 0.1F, 0.9F, 0.5F, 0.2F}}}},
        CoverCase{"denseBand", 1920, 1080, wavyInkStrokes(8, 200, 0.4F, 0.2F)},
        CoverCase{"wholeScreen", 1280, 720, wavyInkStrokes(64, 800, 0.05F, 0.9F)},
        CoverCase{"capMergesScatteredDots", 1920, 1080, scatteredDots(9), 6},
        CoverCase{"capOfOne", 800, 600, scatteredDots(4), 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The strokes run from about (38, 22) to (115, 43) and from about (1805, 1037) to (1882, 1047).
// One box around both would span nearly the whole screen, including the middle region tested
// below.
TEST(CoverArea, inkInTwoFarCornersLeavesTheMiddleUncovered) {
    const std::vector<InkStroke> strokes{{"#ff0000", 1.0F, {0.02F, 0.02F, 0.06F, 0.04F}},
                                         {"#ff0000", 1.0F, {0.94F, 0.96F, 0.98F, 0.97F}}};
    const std::vector<InkRect> rects = inkCoverRects(strokes, 1920, 1080);
    std::int64_t area = 0;
    for (const InkRect& r : rects) {
        area += r.width * r.height;
        // Nothing near the middle of the screen.
        EXPECT_FALSE(r.x < 1100 && r.x + r.width > 800 && r.y < 700 && r.y + r.height > 400);
    }
    // The limit is 2073600 / 50 = 41472 pixels, two percent of the screen.
    EXPECT_LT(area, 1920 * 1080 / 50);
}

// An empty drawing and a picture of zero width both give an empty list.
TEST(CoverArea, nothingDrawnNothingCovered) {
    EXPECT_TRUE(inkCoverRects({}, 400, 300).empty());
    EXPECT_TRUE(inkCoverRects({{"#ff0000", 1.0F, {0.5F, 0.5F}}}, 0, 300).empty());
}

} // namespace
} // namespace kelvra
