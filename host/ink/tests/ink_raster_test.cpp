// The stroke rasteriser: geometry and colour rules, checked on pixels read back from the picture.
#include "ink/ink_raster.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

namespace kelvra {
namespace {

// Paints strokes and checks the pixels read back, from single rules such as pen width, colour and
// smoothing up to whole pictures. Outlines are compared with Cairo's own stroker within a
// tolerance, since anti-aliasing may differ at the rim. Redraws, refused paints and vector
// painting are compared byte for byte through `samePixels`, with `rasteriseInk` supplying the
// fresh picture. Pixels come back premultiplied, so expected colours are scaled by alpha before
// they are compared. The choice between vector and pixel painting is a global switch, which a test
// must put back before the next one runs.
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
// The pen is 0.0045 of the width, held between 3 and 8: 1600 gives 7.2, 1920 would give 8.64 and
// is cut to 8, and 500 would give 2.25 and is raised to 3.
INSTANTIATE_TEST_SUITE_P(Ink, PenWidth,
                         ::testing::Values(PenCase{1920, 8.0F}, PenCase{1000, 4.5F}, PenCase{500, 3.0F},
                                           PenCase{200, 3.0F}, PenCase{1600, 7.2F}));

// Painted pixels across a one-point dot's centre row; the dot's diameter is the pen width.
class DotDiameter : public ::testing::TestWithParam<PenCase> {};

TEST_P(DotDiameter, isThePenWidth) {
    const int width = GetParam().width;
    // 0.505 of 100 rows is 50.5, the middle of row 50, so that row runs through the dot's centre.
    const auto image = rasteriseInk(width, 100, {stroke("#000000", 1.0F, {0.5F, 0.505F})});
    ASSERT_TRUE(image);
    // Summed coverage along the row through the centre approximates the diameter.
    const int cy = static_cast<int>(std::floor(0.505F * 100.0F));
    // Edge pixels count by their share of coverage, so the sum can come out near a fractional
    // width such as 4.5. The row is a pixel high and the disc is curved, so the sum is not exactly
    // the diameter.
    double coverage = 0;
    for (int x = 0; x < width; ++x) coverage += image->pixel(x, cy).alpha / 255.0;
    EXPECT_NEAR(coverage, GetParam().pen, 0.6);
    EXPECT_EQ(image->pixel(width / 2, cy).alpha, 255);
    // One pen width from the centre is twice the radius, well outside the dot: with pen 8 the disc
    // ends 4 px out and the pixel read is 8 px out.
    EXPECT_EQ(image->pixel(width / 2 + static_cast<int>(GetParam().pen), cy).alpha, 0);
}
INSTANTIATE_TEST_SUITE_P(Ink, DotDiameter,
                         ::testing::Values(PenCase{1920, 8.0F}, PenCase{1000, 4.5F}, PenCase{500, 3.0F}));

struct ColourCase {
    const char* color;
    float alpha;
    // Not premultiplied; `DrawnColour` does that scaling itself.
    InkColour expected;
};
class StrokeColour : public ::testing::TestWithParam<ColourCase> {};

TEST_P(StrokeColour, parsesSixDigitsOrFallsBackToRed) {
    EXPECT_EQ(inkColour(GetParam().color, GetParam().alpha), GetParam().expected);
}
// Anything but `#` and six hex digits falls back to the red FF3B30, including the three-digit and
// eight-digit forms. Alpha is capped at 1 and rounded to a byte: 0.5 gives 127.5 and so 128, and
// 0.2 gives 51.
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
    // The line lies on the middle of row 50 and the pen is 3 px wide, so the pixel read is fully
    // covered and shows the stroke's colour without any edge blending.
    const auto image =
        rasteriseInk(400, 100, {stroke(GetParam().color, GetParam().alpha, {0.1F, 0.505F, 0.9F, 0.505F})});
    ASSERT_TRUE(image);
    const InkColour got = image->pixel(200, 50);
    const InkColour& want = GetParam().expected;
    EXPECT_EQ(got.alpha, want.alpha);
    // White at alpha 128 is expected as 255 * 128 / 255 = 128. The tolerance of 1 allows for
    // rounding in the premultiplication.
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

// The point is moved to the corner (200, 0), so part of its dot falls on pixel (199, 0). The other
// two pixels show that it neither wrapped round nor landed elsewhere.
TEST(InkRaster, clampsAPointOutsideToTheRightEdgeTopRow) {
    const auto image = rasteriseInk(200, 100, {stroke("#ffffff", 1.0F, {1.2F, -0.1F})});
    ASSERT_TRUE(image);
    EXPECT_GT(image->pixel(199, 0).alpha, 0);
    EXPECT_EQ(image->pixel(0, 99).alpha, 0);
    EXPECT_EQ(image->pixel(100, 50).alpha, 0);
}

// The inner point is the control point of a quadratic curve from the first point to `m`, the
// midpoint of the last segment. It is sampled at 1/4, 1/2, 3/4 and 1, and the last point is then
// added. The start is the origin, so its term vanishes: at 1/4 the x is 0.375 * 8 + 0.0625 * 8 =
// 3.5 and the y is 0.0625 * 4 = 0.25.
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
    // Ten points have eight inner ones with four samples apiece, plus the first and last point:
    // 34.
    EXPECT_EQ(inkSmoothed(std::vector<InkPoint>(10)).size(), 4U * 8U + 2U);
    // Two points have no inner point to bend around and come back unchanged.
    EXPECT_EQ(inkSmoothed({{1, 2}, {3, 4}}), (std::vector<InkPoint>{{1, 2}, {3, 4}}));
}

TEST(InkRaster, leavesUnpaintedAreasFullyTransparent) {
    // The line lies at y = 20 with a pen of 3 px, so rows from 40 down are out of its reach.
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
    // Both strokes are opaque, so at the crossing nothing of the red one may show through.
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
// Both sides must be at least 2. 8000 x 5000 is 40,000,000 pixels and still drawn; one more row is
// refused.
INSTANTIATE_TEST_SUITE_P(Ink, PictureSize,
                         ::testing::Values(SizeCase{1, 100, false}, SizeCase{100, 1, false}, SizeCase{2, 2, true},
                                           SizeCase{8000, 5000, true}, SizeCase{8000, 5001, false}));

// The same strokes drawn by Cairo's own stroker (round caps and joins, the pen width) as the
// reference outline: the coverage agrees pixel by pixel up to anti-aliasing differences at the rim.
struct OutlineCase {
    const char* name;
    std::vector<float> points;
};
class MatchesCairoOutline : public ::testing::TestWithParam<OutlineCase> {};

// A pen stroke as the page sends it: many close points along a curve.
std::vector<float> wavyPoints() {
    std::vector<float> points;
    // Dividing by 199 makes the last of the 200 points land on t = 1, so x runs from 0.05 to 0.95
    // while y swings 0.3 either side of the middle.
    for (int i = 0; i < 200; ++i) {
        const float t = static_cast<float>(i) / 199.0F;
        points.push_back(0.05F + 0.9F * t);
        points.push_back(0.5F + 0.3F * std::sin(12.0F * t));
    }
    return points;
}

TEST_P(MatchesCairoOutline, withinTheRim) {
    constexpr int kWidth = 1000, kHeight = 300;
    const auto image = rasteriseInk(kWidth, kHeight, {stroke("#000000", 1.0F, GetParam().points)});
    ASSERT_TRUE(image);
    // The A8 format stores one coverage byte per pixel, which compares directly with the alpha of
    // a black opaque stroke.
    std::unique_ptr<cairo_surface_t, CairoSurfaceDeleter> reference(
        cairo_image_surface_create(CAIRO_FORMAT_A8, kWidth, kHeight));
    cairo_t* cr = cairo_create(reference.get());
    // The reference gets the same pixel mapping and smoothing as the picture, so a difference can
    // come from the outline alone and not from the path.
    const std::vector<InkPoint> points = inkSmoothed(inkPixels(GetParam().points, kWidth, kHeight));
    cairo_set_line_width(cr, inkPenWidth(kWidth));
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_move_to(cr, points[0].x, points[0].y);
    for (std::size_t i = 1; i < points.size(); ++i) cairo_line_to(cr, points[i].x, points[i].y);
    if (points.size() == 1) { // a dot: the pen's disc
        // A lone move_to leaves no segment to stroke, so the dot is filled as a disc. The path is
        // cleared first because `cairo_arc` would otherwise join the current point to the start of
        // the arc with a line.
        cairo_new_path(cr);
        cairo_arc(cr, points[0].x, points[0].y, inkPenWidth(kWidth) / 2.0, 0.0, 2.0 * M_PI);
        cairo_fill(cr);
    } else {
        cairo_stroke(cr);
    }
    cairo_destroy(cr);
    // Cairo requires a flush before the surface memory is read directly.
    cairo_surface_flush(reference.get());
    const std::uint8_t* want = cairo_image_surface_get_data(reference.get());
    // Rows may be padded, so the offset of a row is taken from the stride and not from the width.
    const int wantStride = cairo_image_surface_get_stride(reference.get());
    double gotArea = 0, wantArea = 0;
    int worst = 0;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const int got = image->pixel(x, y).alpha;
            const int expected = want[static_cast<std::ptrdiff_t>(y) * wantStride + x];
            gotArea += got / 255.0;
            wantArea += expected / 255.0;
            worst = std::max(worst, std::abs(got - expected));
        }
    // The dot here has a pen of 4.5 px and an area of about 16 pixels. Two percent of that is
    // 0.32, less than rim differences may add up to, so the limit does not go below 0.5.
    EXPECT_NEAR(gotArea, wantArea, std::max(wantArea * 0.02, 0.5)); // half a pixel on a tiny dot
    // The area sum could hide a missing piece behind an extra one elsewhere; the largest single
    // difference would still show it.
    EXPECT_LE(worst, 96); // a rim pixel, never a missing or extra piece of the stroke
}
INSTANTIATE_TEST_SUITE_P(
    Ink, MatchesCairoOutline,
    ::testing::Values(OutlineCase{"dot", {0.5F, 0.5F}}, OutlineCase{"diagonal", {0.1F, 0.1F, 0.9F, 0.9F}},
                      OutlineCase{"sharp_turn", {0.1F, 0.2F, 0.5F, 0.8F, 0.9F, 0.2F}},
                      OutlineCase{"loop", {0.2F, 0.5F, 0.6F, 0.2F, 0.6F, 0.8F, 0.1F, 0.3F}},
                      OutlineCase{"zigzag", {0.1F, 0.3F, 0.2F, 0.7F, 0.3F, 0.3F, 0.4F, 0.7F, 0.5F, 0.3F}},
                      OutlineCase{"wavy", wavyPoints()}),
    [](const auto& info) { return std::string(info.param.name); });

// A translucent stroke that crosses itself keeps one alpha where it overlaps.
TEST(InkRaster, aStrokeCrossingItselfIsNoDarkerWhereItOverlaps) {
    // The path runs along the middle of the picture, turns, and comes back up through x = 200,
    // crossing its own first part.
    const auto image =
        rasteriseInk(400, 400, {stroke("#ff0000", 0.5F, {0.1F, 0.5F, 0.9F, 0.5F, 0.9F, 0.6F, 0.5F, 0.9F, 0.5F, 0.1F})});
    ASSERT_TRUE(image);
    const int crossingY = static_cast<int>(0.5F * 400);
    EXPECT_EQ(image->pixel(80, crossingY).alpha, 128);
    // Painting the overlap twice would raise it to about 128 + 128 * 127 / 255 = 192. The stroke
    // has to be blended as one shape to stay at 128.
    EXPECT_EQ(image->pixel(static_cast<int>(0.5F * 400), crossingY).alpha, 128);
}

// A redraw paints over the previous picture's memory; what it shows must be what a new picture shows.
bool samePixels(const InkImage& a, const InkImage& b) {
    if (a.width() != b.width() || a.height() != b.height()) return false;
    // Compared row by row over the visible 4 bytes per pixel, because strides may differ and
    // padding bytes carry no picture.
    for (int y = 0; y < a.height(); ++y)
        if (std::memcmp(a.data() + static_cast<std::ptrdiff_t>(y) * a.stride(),
                        b.data() + static_cast<std::ptrdiff_t>(y) * b.stride(), 4 * static_cast<std::size_t>(a.width())) != 0)
            return false;
    return true;
}

// A translucent wave followed by an opaque line. The cases below pick them by index, so their
// order matters.
const std::vector<InkStroke> kFirstDrawing{stroke("#ff0000", 0.6F, wavyPoints()),
                                           stroke("#00ff00", 1.0F, {0.2F, 0.2F, 0.8F, 0.9F})};

struct RedrawCase {
    const char* name;
    int width, height;
    std::vector<InkStroke> strokes;
};
class Redraw : public ::testing::TestWithParam<RedrawCase> {};

TEST_P(Redraw, showsWhatANewPictureShows) {
    InkRasteriser rasteriser;
    // Fills the rasteriser's memory with old ink, which the second paint has to clear or cover.
    ASSERT_NE(rasteriser.paint(1000, 300, kFirstDrawing), nullptr);
    const InkImage* redrawn = rasteriser.paint(GetParam().width, GetParam().height, GetParam().strokes);
    ASSERT_NE(redrawn, nullptr);
    const auto fresh = rasteriseInk(GetParam().width, GetParam().height, GetParam().strokes);
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(samePixels(*redrawn, *fresh));
}
// An empty stroke list is still a valid picture and must come back blank, not null.
// `over_the_old_ink` paints the same two strokes in reverse order, so old and new ink share their
// pixels. `resized` changes the row length as well as the strokes.
INSTANTIATE_TEST_SUITE_P(
    Ink, Redraw,
    ::testing::Values(RedrawCase{"nothing_left", 1000, 300, {}},
                      RedrawCase{"one_stroke_less", 1000, 300, {kFirstDrawing[1]}},
                      RedrawCase{"elsewhere", 1000, 300, {stroke("#0000ff", 0.5F, {0.1F, 0.9F, 0.3F, 0.95F})}},
                      RedrawCase{"over_the_old_ink", 1000, 300, {kFirstDrawing[1], kFirstDrawing[0]}},
                      RedrawCase{"resized", 640, 480, kFirstDrawing}),
    [](const auto& info) { return std::string(info.param.name); });

// Painting with vector instructions gives the same bytes as painting pixel by pixel: strokes of
// every colour and opacity over nothing and over each other, runs of every length (short dots,
// thin lines, ends of one to seven pixels).
struct VectorCase {
    const char* name;
    int width, height;
    std::vector<InkStroke> strokes;
};
class VectorPainting : public ::testing::TestWithParam<VectorCase> {};

// Restores vector painting however a test ends.
struct PixelByPixel {
    PixelByPixel() { setInkVectorPainting(false); }
    ~PixelByPixel() { setInkVectorPainting(true); }
    // A copy's destructor would switch vector painting back on while the original still needs it
    // off.
    PixelByPixel(const PixelByPixel&) = delete;
    PixelByPixel& operator=(const PixelByPixel&) = delete;
};

TEST_P(VectorPainting, paintsWhatThePixelLoopPaints) {
    // Without AVX2 the switch reports false and both pictures would come from the pixel loop, so
    // the comparison would prove nothing.
    if (!setInkVectorPainting(true)) GTEST_SKIP() << "no AVX2 on this processor";
    const auto vectors = rasteriseInk(GetParam().width, GetParam().height, GetParam().strokes);
    ASSERT_TRUE(vectors);
    // Declared outside the block so that the picture outlives the guard and is compared after
    // vector painting is back on.
    std::optional<InkImage> pixels;
    {
        // The guard needs a name: an unnamed temporary would be destroyed at the end of this
        // statement, before the picture is painted.
        const PixelByPixel scalar;
        pixels = rasteriseInk(GetParam().width, GetParam().height, GetParam().strokes);
    }
    ASSERT_TRUE(pixels);
    EXPECT_TRUE(samePixels(*vectors, *pixels));
}

std::vector<InkStroke> crossingStrokes() {
    const char* colours[] = {"#ff3b30", "#00b0ff", "#ffffff", "#000000", "#7f01fe", "nonsense"};
    const float alphas[] = {1.0F, 0.5F, 0.003F, 0.8F, 0.999F, 0.25F, 0.66F};
    std::vector<InkStroke> strokes;
    // Six colours and seven alphas have no common factor, so no pairing repeats within 18 strokes:
    // stroke 0 is the first colour at 1.0, stroke 6 the same colour at 0.66. The alpha 0.003 is
    // about 0.8 of a byte step and exercises the faintest blending.
    for (int i = 0; i < 18; ++i) {
        std::vector<float> points;
        for (int p = 0; p < 40; ++p) {
            const float t = static_cast<float>(p) / 39.0F;
            points.push_back(0.02F + 0.96F * t);
            // The phase moves by one radian per stroke, which makes the waves cross one another.
            points.push_back(0.5F + 0.45F * std::sin(3.0F * t + static_cast<float>(i)));
        }
        strokes.push_back(stroke(colours[i % 6], alphas[i % 7], std::move(points)));
    }
    return strokes;
}

// Dots across a pixel's width at every sixteenth: rows of every length from 1 pixel up.
std::vector<InkStroke> dots() {
    std::vector<InkStroke> strokes;
    // On a 320 px picture neighbours stand over 17 px apart and the pen is 3 px wide, so the dots
    // do not touch. Opacity rises from 0.1 to 0.85 along the row.
    for (int i = 0; i < 16; ++i)
        strokes.push_back(stroke("#30ff80", 0.1F + 0.05F * static_cast<float>(i),
                                 {0.05F + 0.055F * static_cast<float>(i) + static_cast<float>(i) / 16.0F / 320.0F, 0.5F}));
    return strokes;
}

// The last case has an odd size, 333 x 201, and points outside 0 to 1, so runs are cut off at the
// picture's borders.
INSTANTIATE_TEST_SUITE_P(
    Ink, VectorPainting,
    ::testing::Values(VectorCase{"crossing_translucent_strokes", 1000, 300, crossingStrokes()},
                      VectorCase{"thin_pen_dots", 320, 200, dots()},
                      VectorCase{"full_pen_dots", 1920, 100, dots()},
                      VectorCase{"edges_and_corners",
                                 333,
                                 201,
                                 {stroke("#ff00ff", 0.7F, {0.0F, 0.0F, 1.0F, 1.0F}),
                                  stroke("#00ff00", 0.9F, {-0.1F, 0.3F, 0.2F, 1.2F, 0.9F, 0.01F, 0.3F, 0.31F}),
                                  stroke("#0000ff", 0.4F, {1.0F, 0.0F, 0.0F, 1.0F})}}),
    [](const auto& info) { return std::string(info.param.name); });

// A refused picture changes nothing: the previous one stays as it was.
struct RefusalCase {
    const char* name;
    int width, height;
    std::vector<InkStroke> strokes;
};
class RefusedRedraw : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusedRedraw, keepsThePreviousPicture) {
    InkRasteriser rasteriser;
    // The pointer is used again after the refused paint, so that call must leave the picture it
    // refers to both alive and unchanged.
    const InkImage* kept = rasteriser.paint(1000, 300, kFirstDrawing);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(rasteriser.paint(GetParam().width, GetParam().height, GetParam().strokes), nullptr);
    const auto first = rasteriseInk(1000, 300, kFirstDrawing);
    ASSERT_TRUE(first);
    EXPECT_TRUE(samePixels(*kept, *first));
    // …and the next picture is still right.
    const std::vector<InkStroke> next{kFirstDrawing[1]};
    // This drawing lacks the wave, so the rasteriser must still clear the ink of the first drawing
    // even though a refused call came in between.
    const InkImage* redrawn = rasteriser.paint(1000, 300, next);
    ASSERT_NE(redrawn, nullptr);
    EXPECT_TRUE(samePixels(*redrawn, *rasteriseInk(1000, 300, next)));
}
// The NaN sits in the second stroke, behind a valid one. The refusal therefore has to come before
// the first stroke is painted, or the kept picture would already be changed.
INSTANTIATE_TEST_SUITE_P(
    Ink, RefusedRedraw,
    ::testing::Values(
        RefusalCase{"too_many_pixels", 8000, 5001, kFirstDrawing},
        RefusalCase{"too_narrow", 1, 300, kFirstDrawing},
        RefusalCase{"a_coordinate_not_a_number",
                    1000,
                    300,
                    {kFirstDrawing[1], stroke("#0000ff", 1.0F, {0.1F, 0.1F, std::numeric_limits<float>::quiet_NaN(), 0.5F})}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace kelvra
