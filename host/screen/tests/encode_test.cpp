// Target sizes, quality mapping, the nearest-neighbour scaler, the JPEG byte structure, the frame
// slot and its record, row unpadding and the worker pool.
#include "screen/encode.h"
#include "screen/frame_slot.h"
#include "screen/worker_pool.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <thread>

namespace kelvra {
namespace {

// ---------------------------------------------------------------------------------------------
// Target size

struct SizeCase {
    // The limits may be larger or smaller than the source, and expected is the exact even-sized
    // result, so one row states both the scale and the rounding.
    PictureSize source;
    std::uint32_t maxWidth, maxHeight;
    PictureSize expected;
};

class TargetSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(TargetSizeTest, FollowsTheRule) {
    const SizeCase& c = GetParam();
    // The suite's default case names are plain indexes, so the streamed inputs say which row
    // failed.
    EXPECT_EQ(targetSize(c.source, c.maxWidth, c.maxHeight), c.expected)
        << c.source.width << "x" << c.source.height << " limits " << c.maxWidth << "x" << c.maxHeight;
}

// The smaller of the two ratios sets the scale: 1000x500 within 480x270 gives 0.48 against 0.54,
// so 480x240. For 300x1000 it is 0.27, giving 81 and then 80. With limits of 0 the height would
// come to about 1, yet 2 is expected, so the result has a floor of 2 as well. The 100000 row shows
// a ceiling of 3840x2160 whatever the limits ask for.
INSTANTIATE_TEST_SUITE_P(
    Cases, TargetSizeTest,
    ::testing::Values(SizeCase{{1920, 1080}, 1280, 720, {1280, 720}},
                      SizeCase{{1920, 1080}, 480, 270, {480, 270}}, // the picker's preview
                      SizeCase{{1000, 500}, 480, 270, {480, 240}},
                      SizeCase{{300, 1000}, 480, 270, {80, 270}}, // 81 rounded down to even
                      SizeCase{{5120, 1440}, 1920, 1080, {1920, 540}},
                      SizeCase{{1001, 701}, 3840, 2160, {1000, 700}}, // never enlarged, still made even
                      SizeCase{{1920, 1080}, 0, 0, {2, 2}},           // limits below 2 count as 2
                      SizeCase{{7680, 4320}, 100000, 100000, {3840, 2160}}, SizeCase{{3, 3}, 1920, 1080, {2, 2}},
                      SizeCase{{2, 2}, 1920, 1080, {2, 2}}, SizeCase{{1920, 1080}, 1920, 1080, {1920, 1080}},
                      SizeCase{{3840, 2160}, 1920, 1080, {1920, 1080}}));

struct QualityCase {
    // Wider than the eight-bit result, so a value above 100 reaches the clamp as it was given.
    std::uint32_t given;
    std::uint8_t expected;
};
class QualityTest : public ::testing::TestWithParam<QualityCase> {};
// Zero has to become 1 because the JPEG table scaling divides 5000 by the quality when it is below
// 50.
TEST_P(QualityTest, IsClampedToOneToHundred) { EXPECT_EQ(clampQuality(GetParam().given), GetParam().expected); }
INSTANTIATE_TEST_SUITE_P(Cases, QualityTest,
                         ::testing::Values(QualityCase{0, 1}, QualityCase{1, 1}, QualityCase{72, 72},
                                           QualityCase{100, 100}, QualityCase{101, 100}, QualityCase{255, 100}));

// ---------------------------------------------------------------------------------------------
// Scaler

Bytes numberedPixels(std::uint32_t width, std::uint32_t height) {
    // Each pixel carries its own index in its first two bytes, low byte first, so an output pixel
    // tells which source pixel it was copied from. Index 300 is stored as 0x2C, 0x01. The numbers
    // stay unique up to 65536 pixels, which bounds the picture sizes a test may use.
    Bytes pixels(std::size_t{width} * height * 4);
    for (std::uint32_t i = 0; i < width * height; ++i) {
        pixels[i * 4 + 0] = static_cast<std::uint8_t>(i);
        pixels[i * 4 + 1] = static_cast<std::uint8_t>(i >> 8);
        pixels[i * 4 + 2] = 0x55;
        pixels[i * 4 + 3] = 0xFF;
    }
    return pixels;
}

// Reverses numberedPixels. The index counts pixels, not bytes, and the two constant bytes are not
// looked at.
std::uint32_t pixelNumber(const Bytes& pixels, std::size_t index) {
    return pixels[index * 4] | (pixels[index * 4 + 1] << 8);
}

TEST(ScaleNearest, EveryOutputPixelIsTheSourcePixelAtTheFlooredPosition) {
    // Neither 7/4 nor 5/2 is whole, so rounding to the nearest position would differ from
    // flooring. Output pixel (3,1) must come from x = 21/4 = 5 and y = 5/2 = 2, which is source
    // pixel 2*7+5 = 19.
    const PictureSize source{7, 5}, target{4, 2};
    const Bytes in = numberedPixels(source.width, source.height);
    Bytes out(std::size_t{target.width} * target.height * 4, 0);
    scaleNearest(in.data(), in.size(), source, out.data(), target);
    for (std::uint32_t y = 0; y < target.height; ++y) {
        for (std::uint32_t x = 0; x < target.width; ++x) {
            // The product comes before the division; dividing first would give 0 for each x below
            // the target width.
            const std::uint32_t sx = x * source.width / target.width, sy = y * source.height / target.height;
            EXPECT_EQ(pixelNumber(out, y * target.width + x), sy * source.width + sx) << x << "," << y;
        }
    }
}

TEST(ScaleNearest, NeverReadsPastTheSourceDataAndKeepsThoseOutputPixels) {
    // Only the first two rows of a 4×4 source exist; ASan traps any read beyond them.
    const PictureSize source{4, 4}, target{2, 2};
    const Bytes full = numberedPixels(4, 4);
    // The 32 bytes kept are source rows 0 and 1. Output row 0 reads source row 0, while output row
    // 1 needs source row 2, which would begin exactly at the end of the data.
    const Bytes partial(full.begin(), full.begin() + 4 * 2 * 4);
    // A fill value other than zero tells output pixels that were left alone from pixels that were
    // cleared.
    Bytes out(2 * 2 * 4, 0xAB);
    scaleNearest(partial.data(), partial.size(), source, out.data(), target);
    EXPECT_EQ(pixelNumber(out, 0), 0U);
    // Output x = 1 maps to source x = 1*4/2 = 2.
    EXPECT_EQ(pixelNumber(out, 1), 2U);
    for (std::size_t i = 8; i < out.size(); ++i) EXPECT_EQ(out[i], 0xAB) << "byte " << i; // row 2 is missing
}

// ---------------------------------------------------------------------------------------------
// JPEG structure

constexpr std::array<int, 64> kNaturalOrder = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                               12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                               35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                               58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
// The base table in row order, not in the zig-zag order of the file. At quality 50 the factor is
// 100, so scaledEntry returns these values unchanged.
constexpr std::array<int, 64> kLuminance = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                            14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                            18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                            49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
// Same row order as the luminance table; the encoder is expected to store it under id 1.
constexpr std::array<int, 64> kChrominance = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                              24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                              99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                              99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// Quality must be at least 1, because of the division. At quality 25 the factor is 200 and an
// entry of 16 becomes 32; at 72 it is 56 and 16 becomes 946/100 = 9. At 100 the factor is 0, and
// the lower clamp keeps the entry at 1, since a quantiser of 0 is not allowed. At 1 the result 800
// is cut to 255, the most an 8-bit table can hold.
int scaledEntry(int entry, int quality) {
    const int factor = quality < 50 ? 5000 / quality : 200 - 2 * quality;
    return std::clamp((entry * factor + 50) / 100, 1, 255);
}

// The marker is the byte after 0xFF, and the body leaves out the two length bytes, so body offsets
// start at the first payload byte.
struct Segment {
    std::uint8_t marker;
    Bytes body;
};

// Splits a JPEG into its marker segments up to the start of scan.
std::vector<Segment> segmentsOf(const Bytes& jpeg) {
    std::vector<Segment> out;
    EXPECT_GE(jpeg.size(), 4U);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    // The start-of-image marker has no length field, so it is stepped over before the loop.
    std::size_t at = 2;
    while (at + 4 <= jpeg.size()) {
        EXPECT_EQ(jpeg[at], 0xFF);
        const std::uint8_t marker = jpeg[at + 1];
        // The length is big-endian and counts its own two bytes but not the marker. A length of 67
        // therefore means a 65-byte body, and the next segment starts 69 bytes further on.
        const std::size_t length = (jpeg[at + 2] << 8) | jpeg[at + 3];
        out.push_back({marker, Bytes(jpeg.begin() + static_cast<long>(at) + 4,
                                     jpeg.begin() + static_cast<long>(at + 2 + length))});
        // Entropy-coded data follows the scan header without a length, so the walk cannot go on
        // past it.
        if (marker == 0xDA) break;
        at += 2 + length;
    }
    // The end marker must be the very last two bytes, so a buffer returned with spare capacity
    // behind the JPEG would fail here.
    EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
    EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);
    return out;
}

// A desktop-like test picture: flat areas, edges and a gradient.
Bytes testPicture(PictureSize size) {
    Bytes pixels(std::size_t{size.width} * size.height * 4);
    for (std::uint32_t y = 0; y < size.height; ++y) {
        for (std::uint32_t x = 0; x < size.width; ++x) {
            std::uint8_t* p = &pixels[(std::size_t{y} * size.width + x) * 4];
            // For 64x48 the panel begins at x = 17 and y = 10, which puts its edges inside coding
            // blocks rather than on their borders.
            const bool panel = x > size.width / 4 && y > size.height / 5;
            // The blue byte follows x and the red byte follows y, so swapped channels or axes
            // change the picture. The quotient stays below 255 because x is less than the width.
            p[0] = panel ? 240 : static_cast<std::uint8_t>(x * 255 / size.width);
            p[1] = panel ? 240 : 120;
            p[2] = panel ? 240 : static_cast<std::uint8_t>(y * 255 / size.height);
            p[3] = 0;
        }
    }
    return pixels;
}

class JpegSettingsTest : public ::testing::TestWithParam<int> {};

TEST_P(JpegSettingsTest, BaselineJfifWithScaledAnnexKTablesAndStandardHuffman) {
    const int quality = GetParam();
    const PictureSize size{64, 48};
    const Bytes pixels = testPicture(size);
    JpegEncoder encoder;
    Bytes jpeg;
    ASSERT_TRUE(encoder.encode(pixels.data(), size, static_cast<std::uint8_t>(quality), jpeg));

    // Keyed by table id, with the entries put back into row order so that they line up with the
    // base tables above.
    std::map<int, std::array<int, 64>> tables;
    int huffmanTables = 0;
    bool sawJfif = false, sawSof0 = false;
    for (const Segment& s : segmentsOf(jpeg)) {
        if (s.marker >= 0xE0 && s.marker <= 0xEF) {
            ASSERT_EQ(s.marker, 0xE0) << "only the JFIF APP0 segment is allowed";
            ASSERT_GE(s.body.size(), 5U);
            EXPECT_EQ(std::string(s.body.begin(), s.body.begin() + 5), std::string("JFIF\0", 5));
            sawJfif = true;
        }
        EXPECT_NE(s.marker, 0xFE) << "no comment segment";
        EXPECT_NE(s.marker, 0xDD) << "no restart interval";
        // C4, C8 and CC lie in the same number range as the frame headers but are not frame
        // headers, so they are left out of the check.
        EXPECT_FALSE(s.marker >= 0xC1 && s.marker <= 0xCF && s.marker != 0xC4 && s.marker != 0xC8 && s.marker != 0xCC)
            << "only SOF0";
        if (s.marker == 0xDB) {
            // One segment may hold several tables, each an id byte followed by 64 entries, hence
            // the step of 65.
            for (std::size_t at = 0; at < s.body.size(); at += 65) {
                // A precision of 1 would mean two-byte entries, and both the step of 65 and the
                // reads below would be wrong, so the test stops here.
                ASSERT_EQ(s.body[at] >> 4, 0) << "8-bit tables";
                std::array<int, 64> natural{};
                // Entries are stored in zig-zag order. Entry k = 2, for example, goes to position
                // 8, the start of the second row.
                for (int k = 0; k < 64; ++k) natural[kNaturalOrder[k]] = s.body[at + 1 + k];
                tables[s.body[at] & 0x0F] = natural;
            }
        }
        if (s.marker == 0xC0) {
            sawSof0 = true;
            // Six fixed bytes and three bytes for each of three components make 15. The height
            // comes before the width.
            ASSERT_EQ(s.body.size(), 15U);
            EXPECT_EQ(s.body[0], 8);
            EXPECT_EQ((s.body[1] << 8) | s.body[2], static_cast<int>(size.height));
            EXPECT_EQ((s.body[3] << 8) | s.body[4], static_cast<int>(size.width));
            EXPECT_EQ(s.body[5], 3);
            // Bytes 7, 10 and 13 are the sampling factors of the three components. 0x22 beside two
            // 0x11 halves the chroma both ways; from quality 90 up all three are 0x11 and the
            // chroma keeps full resolution.
            EXPECT_EQ(s.body[7], quality < 90 ? 0x22 : 0x11) << "luma sampling";
            EXPECT_EQ(s.body[10], 0x11);
            EXPECT_EQ(s.body[13], 0x11);
        }
        if (s.marker == 0xC4) {
            // Tables vary in length, so the position is advanced at the end of the body once the
            // number of symbols is known.
            for (std::size_t at = 0; at < s.body.size();) {
                const int tableClass = s.body[at] >> 4, id = s.body[at] & 0x0F;
                std::array<int, 16> bits{};
                int count = 0;
                // The inner assignment stores the count for one code length, and the sum is the
                // number of symbols that follow. The first expected table adds up to 12 symbols
                // and so takes 29 bytes.
                for (int i = 0; i < 16; ++i) count += bits[i] = s.body[at + 1 + i];
                const std::array<int, 16> expected =
                    tableClass == 0
                        ? (id == 0 ? std::array<int, 16>{0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}
                                   : std::array<int, 16>{0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0})
                        : (id == 0 ? std::array<int, 16>{0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d}
                                   : std::array<int, 16>{0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77});
                EXPECT_EQ(bits, expected) << "Huffman table class " << tableClass << " id " << id;
                // Equal counts do not prove equal symbols, so the first six are compared too. The
                // two AC tables already differ within them.
                if (tableClass == 1) {
                    const std::array<int, 6> first = id == 0 ? std::array<int, 6>{0x01, 0x02, 0x03, 0x00, 0x04, 0x11}
                                                             : std::array<int, 6>{0x00, 0x01, 0x02, 0x03, 0x11, 0x04};
                    for (int i = 0; i < 6; ++i) EXPECT_EQ(s.body[at + 17 + i], first[i]);
                }
                ++huffmanTables;
                at += 17 + static_cast<std::size_t>(count);
            }
        }
    }
    EXPECT_TRUE(sawJfif);
    EXPECT_TRUE(sawSof0);
    EXPECT_EQ(huffmanTables, 4);
    // Looking up a missing id in the map would create a table of zeros, so the number of tables is
    // settled before they are compared.
    ASSERT_EQ(tables.size(), 2U);
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(tables[0][i], scaledEntry(kLuminance[i], quality)) << "luminance entry " << i;
        EXPECT_EQ(tables[1][i], scaledEntry(kChrominance[i], quality)) << "chrominance entry " << i;
    }

    // And it decodes back to the same size, close to the original colours.
    tjhandle decoder = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    ASSERT_EQ(tjDecompressHeader3(decoder, jpeg.data(), jpeg.size(), &width, &height, &subsampling, &colorspace), 0);
    EXPECT_EQ(width, 64);
    EXPECT_EQ(height, 48);
    Bytes decoded(64 * 48 * 4);
    ASSERT_EQ(tjDecompress2(decoder, jpeg.data(), jpeg.size(), decoded.data(), 64, 0, 48, TJPF_BGRX, 0), 0);
    tjDestroy(decoder);
    // Pixel (40,40) lies well inside the panel, away from its edges, where compression would
    // disturb the colour.
    const std::size_t inPanel = (40 * 64 + 40) * 4;
    // The coarser tables below quality 50 are not held to a tolerance of 8.
    if (quality >= 50) {
        EXPECT_NEAR(decoded[inPanel], 240, 8);
        EXPECT_NEAR(decoded[inPanel + 2], 240, 8);
    }
}

// The values sit on both sides of the two switches: 49 and 50 for the scaling formula, 89 and 90
// for the chroma sampling. 1 and 100 reach the two ends of the clamp.
INSTANTIATE_TEST_SUITE_P(Qualities, JpegSettingsTest, ::testing::Values(1, 25, 49, 50, 72, 89, 90, 100));

// ---------------------------------------------------------------------------------------------
// Frame slot and record

std::uint32_t u32At(const Bytes& b, std::size_t at) {
    // Little-endian. The top byte is made unsigned before the shift, since as an int it could run
    // into the sign bit.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

TEST(FrameSlot, RecordIsSeqAloneUntilAFrameAndWheneverSinceMatches) {
    FrameSlot slot;
    EXPECT_EQ(slot.record(0), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(slot.record(7), (Bytes{0, 0, 0, 0})) << "no frame yet: nothing to send whatever since says";
    slot.publish(Bytes{0xFF, 0xD8, 0xFF, 0xD9}, 640, 360);
    const Bytes full = slot.record(0);
    // A full record is three 32-bit numbers, 12 bytes, and then the JPEG as it is, here 4 bytes.
    ASSERT_EQ(full.size(), 16U);
    EXPECT_EQ(u32At(full, 0), 1U);
    EXPECT_EQ(u32At(full, 4), 640U);
    EXPECT_EQ(u32At(full, 8), 360U);
    EXPECT_EQ(Bytes(full.begin() + 12, full.end()), (Bytes{0xFF, 0xD8, 0xFF, 0xD9}));
    EXPECT_EQ(slot.record(1), (Bytes{1, 0, 0, 0}));
    EXPECT_EQ(slot.record(5).size(), 16U) << "a since from an older session (larger) still gets the frame";
}

TEST(FrameSlot, SequenceWrapsToZero) {
    FrameSlot slot;
    slot.setSeqForTest(0xFFFFFFFFU);
    slot.publish(Bytes{1}, 2, 2);
    EXPECT_EQ(slot.seq(), 0U);
    // Since still names the number before the wrap, so the frame is sent: 12 bytes of header and 1
    // of data. A since of 0 now equals the current number and gets the four bytes alone.
    EXPECT_EQ(slot.record(0xFFFFFFFFU).size(), 13U);
    EXPECT_EQ(slot.record(0).size(), 4U);
}

TEST(EncodeAndPublish, PublishesTheScaledPictureWithItsOwnSize) {
    const PictureSize source{1000, 500};
    const Bytes pixels = testPicture(source);
    EncodeScratch scratch;
    FrameSlot slot;
    ASSERT_TRUE(encodeAndPublish(pixels.data(), source, 480, 270, 72, scratch, slot));
    // The second call reuses the scratch buffers and the slot, so leftovers from the first must
    // not alter the result, and the sequence number has to reach 2.
    ASSERT_TRUE(encodeAndPublish(pixels.data(), source, 480, 270, 72, scratch, slot));
    const Bytes record = slot.record(0);
    EXPECT_EQ(u32At(record, 0), 2U);
    EXPECT_EQ(u32At(record, 4), 480U);
    EXPECT_EQ(u32At(record, 8), 240U);
    tjhandle decoder = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    ASSERT_EQ(tjDecompressHeader3(decoder, record.data() + 12, record.size() - 12, &width, &height, &subsampling,
                                  &colorspace),
              0);
    tjDestroy(decoder);
    EXPECT_EQ(width, 480);
    EXPECT_EQ(height, 240);
    EXPECT_EQ(subsampling, TJSAMP_420);
}

TEST(EncodeAndPublish, ScalingStripByStripGivesTheSameJpegAsScalingTheWholePictureFirst) {
    struct Case {
        PictureSize source;
        std::uint32_t maxWidth, maxHeight;
        std::uint8_t quality;
    };
    // The cases cover an exact halving, an odd size that is only trimmed to 1000x700 and has full
    // chroma at quality 90, and an uneven reduction to 80x270.
    for (const Case c :
         {Case{{3840, 2160}, 1920, 1080, 72}, Case{{1001, 701}, 3840, 2160, 90}, Case{{300, 1000}, 480, 270, 50}}) {
        const Bytes pixels = testPicture(c.source);
        EncodeScratch scratch;
        FrameSlot slot;
        ASSERT_TRUE(encodeAndPublish(pixels.data(), c.source, c.maxWidth, c.maxHeight, c.quality, scratch, slot));
        const Bytes record = slot.record(0);

        const PictureSize target = targetSize(c.source, c.maxWidth, c.maxHeight);
        Bytes scaled(std::size_t{target.width} * target.height * 4);
        scaleNearest(pixels.data(), pixels.size(), c.source, scaled.data(), target);
        JpegEncoder encoder;
        Bytes whole;
        ASSERT_TRUE(encoder.encode(scaled.data(), target, c.quality, whole));
        // The bytes are compared, not the decoded pixels, so a seam between strips that changes
        // even one coefficient shows up.
        EXPECT_EQ(Bytes(record.begin() + 12, record.end()), whole) << c.source.width << "x" << c.source.height;
    }
}

// ---------------------------------------------------------------------------------------------
// Row unpadding and the pool

TEST(UnpadRows, PaddedRowsArePackedAndMissingRowsAreZero) {
    WorkerPool pool(2, "test-rows");
    struct Case {
        std::uint32_t width, height;
        std::size_t stride;
        std::size_t rowsPresent;
    };
    // Rows of 12 bytes padded to 16, rows without padding of which only two of four exist, and a
    // larger picture with 2400 bytes used of each 2432.
    for (const Case c : {Case{3, 4, 16, 4}, Case{3, 4, 12, 2}, Case{600, 700, 2432, 700}}) {
        Bytes memory(c.stride * c.rowsPresent);
        // Wrapping at 251 keeps rows distinguishable. With 256, a stride of 2432 would give rows 0
        // and 2 the same bytes, and a row copied from the wrong place could pass.
        for (std::size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<std::uint8_t>(i % 251);
        EncodeScratch scratch;
        const PixelView view{memory.data(), memory.size(), c.width, c.height, c.stride};
        const std::uint8_t* packed = unpadRows(view, scratch, pool);
        for (std::size_t y = 0; y < c.height; ++y) {
            for (std::size_t x = 0; x < std::size_t{c.width} * 4; ++x) {
                const std::uint8_t expected = y < c.rowsPresent ? memory[y * c.stride + x] : 0;
                ASSERT_EQ(packed[y * c.width * 4 + x], expected) << "row " << y << " byte " << x;
            }
        }
    }
}

TEST(WorkerPool, EveryIndexRunsExactlyOnceWithCallersOnSeveralThreads) {
    WorkerPool pool(3, "test-pool");
    std::vector<std::thread> callers;
    // Each caller has its own counters, so a range handed to the wrong caller's function shows as
    // a wrong count.
    std::array<std::vector<std::atomic<int>>, 4> hits;
    // Atomics can be neither copied nor moved, so a whole vector is built at full size and its
    // storage moved in.
    for (auto& h : hits) h = std::vector<std::atomic<int>>(1000);
    for (std::size_t t = 0; t < hits.size(); ++t) {
        callers.emplace_back([&pool, &hits, t] {
            for (int round = 0; round < 20; ++round) {
                pool.parallelFor(1000, [&hits, t](std::size_t begin, std::size_t end) {
                    for (std::size_t i = begin; i < end; ++i) hits[t][i].fetch_add(1);
                });
            }
        });
    }
    for (auto& caller : callers) caller.join();
    for (const auto& h : hits) {
        for (const auto& count : h) EXPECT_EQ(count.load(), 20);
    }
}

TEST(WorkerPool, TaskRunsOnceAndWaitingRunsItHereWhenNoWorkerIsFree) {
    // A worker runs it in the background.
    {
        WorkerPool pool(1, "test-task");
        std::atomic<int> runs{0};
        const std::function<void(std::size_t, std::size_t)> work = [&runs](std::size_t, std::size_t) { ++runs; };
        for (int round = 0; round < 200; ++round) {
            WorkerPool::Task task;
            pool.start(task, work);
            task.wait();
            // The count must be exact right after the wait: one less means the wait returned
            // early, one more means the task ran twice.
            ASSERT_EQ(runs.load(), round + 1);
            task.wait(); // a second wait returns at once
            ASSERT_EQ(runs.load(), round + 1);
        }
    }
    // The only worker is stuck on another job: waiting runs the task on the waiting thread.
    {
        WorkerPool pool(1, "test-task");
        std::atomic<bool> release{false};
        std::atomic<bool> blockerRunning{false};
        const std::function<void(std::size_t, std::size_t)> blocker = [&](std::size_t, std::size_t) {
            blockerRunning = true;
            while (!release) std::this_thread::yield();
        };
        WorkerPool::Task stuck;
        pool.start(stuck, blocker);
        while (!blockerRunning) std::this_thread::yield();
        // A plain variable is enough, because it is read only after the wait has returned.
        std::thread::id ranOn;
        const std::function<void(std::size_t, std::size_t)> work = [&ranOn](std::size_t, std::size_t) {
            ranOn = std::this_thread::get_id();
        };
        WorkerPool::Task task;
        pool.start(task, work);
        task.wait();
        EXPECT_EQ(ranOn, std::this_thread::get_id());
        // The blocker spins until this is set, so without it the wait for `stuck` at the end of
        // the scope would never finish.
        release = true;
    } // `stuck` is waited for before the pool goes
    // No workers: the work runs inside start.
    {
        WorkerPool pool(0, "test-task");
        // Not atomic, because the work is expected to run on this very thread.
        int runs = 0;
        const std::function<void(std::size_t, std::size_t)> work = [&runs](std::size_t, std::size_t) { ++runs; };
        WorkerPool::Task task;
        pool.start(task, work);
        EXPECT_EQ(runs, 1);
        EXPECT_FALSE(task.started());
    }
}

} // namespace
} // namespace kelvra
