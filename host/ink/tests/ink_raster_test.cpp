// The stroke rasteriser: geometry and colour rules, checked on pixels read back from the picture.
#include "ink/ink_raster.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kelvra {
namespace {

InkStroke stroke(std::string color, float alpha, std::vector<float> points) {
    return InkStroke{std::move(color), alpha, std::move(points)};
}

struct PenCase {
    int width;
    float pen;
};
class PenWidth : public ::testing::TestWithParam<PenCase> {};

TEST_P(PenWidth, followsTheOverlayWidthWithinThreeToEight) {
    EXPECT_FLOAT_EQ(inkPenWidth(GetParam().width), GetParam().pen);
}
INSTANTIATE_TEST_SUITE_P(Ink, PenWidth,
                         ::testing::Values(PenCase{1920, 8.0F}, PenCase{1000, 4.5F}, PenCase{500, 3.0F},
                                           PenCase{200, 3.0F}, PenCase{1600, 7.2F}));

// Painted pixels across a one-point dot's centre row; the dot's diameter is the pen width.
class DotDiameter : public ::testing::TestWithParam<PenCase> {};

TEST_P(DotDiameter, isThePenWidth) {
    const int width = GetParam().width;
    const auto image = rasteriseInk(width, 100, {stroke("#000000", 1.0F, {0.5F, 0.505F})});
    ASSERT_TRUE(image);
    // Summed coverage along the row through the centre approximates the diameter.
    const int cy = static_cast<int>(std::floor(0.505F * 100.0F));
    double coverage = 0;
    for (int x = 0; x < width; ++x) coverage += image->pixel(x, cy).alpha / 255.0;
    EXPECT_NEAR(coverage, GetParam().pen, 0.6);
    EXPECT_EQ(image->pixel(width / 2, cy).alpha, 255);
    EXPECT_EQ(image->pixel(width / 2 + static_cast<int>(GetParam().pen), cy).alpha, 0);
}
INSTANTIATE_TEST_SUITE_P(Ink, DotDiameter,
                         ::testing::Values(PenCase{1920, 8.0F}, PenCase{1000, 4.5F}, PenCase{500, 3.0F}));

struct ColourCase {
    const char* color;
    float alpha;
    InkColour expected;
};
class StrokeColour : public ::testing::TestWithParam<ColourCase> {};

TEST_P(StrokeColour, parsesSixDigitsOrFallsBackToRed) {
    EXPECT_EQ(inkColour(GetParam().color, GetParam().alpha), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(Ink, StrokeColour,
                         ::testing::Values(ColourCase{"#00b0ff", 1.0F, {0x00, 0xB0, 0xFF, 255}},
                                           ColourCase{"#00B0FF", 1.0F, {0x00, 0xB0, 0xFF, 255}},
                                           ColourCase{"#0bf", 1.0F, {0xFF, 0x3B, 0x30, 255}},
                                           ColourCase{"red", 1.0F, {0xFF, 0x3B, 0x30, 255}},
                                           ColourCase{"00b0ff", 1.0F, {0xFF, 0x3B, 0x30, 255}},
                                           ColourCase{"#00b0ffff", 1.0F, {0xFF, 0x3B, 0x30, 255}},
                                           ColourCase{"#00b0fg", 1.0F, {0xFF, 0x3B, 0x30, 255}},
                                           ColourCase{"#000000", 0.5F, {0, 0, 0, 128}},
                                           ColourCase{"#000000", 1.7F, {0, 0, 0, 255}},
                                           ColourCase{"#000000", 0.2F, {0, 0, 0, 51}}));

// Drawn colours: the middle of a thick line carries the stroke's colour, premultiplied.
class DrawnColour : public ::testing::TestWithParam<ColourCase> {};

TEST_P(DrawnColour, fillsTheLineCentre) {
    const auto image =
        rasteriseInk(400, 100, {stroke(GetParam().color, GetParam().alpha, {0.1F, 0.505F, 0.9F, 0.505F})});
    ASSERT_TRUE(image);
    const InkColour got = image->pixel(200, 50);
    const InkColour& want = GetParam().expected;
    EXPECT_EQ(got.alpha, want.alpha);
    EXPECT_NEAR(got.red, want.red * want.alpha / 255.0, 1.0);
    EXPECT_NEAR(got.green, want.green * want.alpha / 255.0, 1.0);
    EXPECT_NEAR(got.blue, want.blue * want.alpha / 255.0, 1.0);
}
INSTANTIATE_TEST_SUITE_P(Ink, DrawnColour,
                         ::testing::Values(ColourCase{"#00b0ff", 1.0F, {0x00, 0xB0, 0xFF, 255}},
                                           ColourCase{"#00B0FF", 1.0F, {0x00, 0xB0, 0xFF, 255}},
                                           ColourCase{"#0bf", 1.0F, {0xFF, 0x3B, 0x30, 255}},
                                           ColourCase{"red", 1.0F, {0xFF, 0x3B, 0x30, 255}},
                                           ColourCase{"#ffffff", 0.5F, {0xFF, 0xFF, 0xFF, 128}}));

TEST(InkRaster, clampsAPointOutsideToTheRightEdgeTopRow) {
    const auto image = rasteriseInk(200, 100, {stroke("#ffffff", 1.0F, {1.2F, -0.1F})});
    ASSERT_TRUE(image);
    EXPECT_GT(image->pixel(199, 0).alpha, 0);
    EXPECT_EQ(image->pixel(0, 99).alpha, 0);
    EXPECT_EQ(image->pixel(100, 50).alpha, 0);
}

TEST(InkRaster, threePointsMakeASixPointPolyline) {
    const std::vector<InkPoint> in{{0, 0}, {8, 0}, {8, 8}};
    const std::vector<InkPoint> out = inkSmoothed(in);
    ASSERT_EQ(out.size(), 6U);
    const InkPoint m{8, 4};
    EXPECT_EQ(out[0], in[0]);
    EXPECT_EQ(out[1], (InkPoint{0.375F * 8 + 0.0625F * m.x, 0.0625F * m.y}));
    EXPECT_EQ(out[2], (InkPoint{0.5F * 8 + 0.25F * m.x, 0.25F * m.y}));
    EXPECT_EQ(out[3], (InkPoint{0.375F * 8 + 0.5625F * m.x, 0.5625F * m.y}));
    EXPECT_EQ(out[4], m);
    EXPECT_EQ(out[5], in[2]);
    EXPECT_EQ(inkSmoothed(std::vector<InkPoint>(10)).size(), 4U * 8U + 2U);
    EXPECT_EQ(inkSmoothed({{1, 2}, {3, 4}}), (std::vector<InkPoint>{{1, 2}, {3, 4}}));
}

TEST(InkRaster, leavesUnpaintedAreasFullyTransparent) {
    const auto image = rasteriseInk(300, 200, {stroke("#ff0000", 1.0F, {0.1F, 0.1F, 0.2F, 0.1F})});
    ASSERT_TRUE(image);
    for (int y = 40; y < 200; ++y)
        for (int x = 0; x < 300; ++x) ASSERT_EQ(image->pixel(x, y), (InkColour{0, 0, 0, 0})) << x << "," << y;
}

TEST(InkRaster, laterStrokesPaintOverEarlierOnes) {
    const auto image = rasteriseInk(
        200, 100,
        {stroke("#ff0000", 1.0F, {0.1F, 0.505F, 0.9F, 0.505F}), stroke("#0000ff", 1.0F, {0.5F, 0.1F, 0.5F, 0.9F})});
    ASSERT_TRUE(image);
    EXPECT_EQ(image->pixel(100, 50), (InkColour{0, 0, 255, 255}));
    EXPECT_EQ(image->pixel(40, 50), (InkColour{255, 0, 0, 255}));
}

struct SizeCase {
    int width, height;
    bool drawn;
};
class PictureSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(PictureSize, refusesTinyAndHugePictures) {
    EXPECT_EQ(rasteriseInk(GetParam().width, GetParam().height, {stroke("#ff0000", 1.0F, {0.5F, 0.5F})}).has_value(),
              GetParam().drawn);
}
INSTANTIATE_TEST_SUITE_P(Ink, PictureSize,
                         ::testing::Values(SizeCase{1, 100, false}, SizeCase{100, 1, false}, SizeCase{2, 2, true},
                                           SizeCase{8000, 5000, true}, SizeCase{8000, 5001, false}));

} // namespace
} // namespace kelvra
