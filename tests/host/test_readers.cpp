// The BMP and PNM readers on small asymmetric fixtures: every kind and depth read in blocks of
// several sizes, decoded through the palette given to the filter, and the files they refuse.
#include <gtest/gtest.h>

#include <cstring>

#include "host/image.h"
#include "tests/host/fixtures.h"

namespace {

// The colour of pixel x of a row in the filter's layout, through the palette the filter gets.
Rgb FilterColour(const HostImage &img, const uint8_t *row, uint32_t x) {
    // 24-bit rows hold blue, green, red for each pixel, so the bytes are turned round here and the
    // palette is not consulted.
    if (img.bitCount == 24)
        return Rgb{row[3 * x + 2], row[3 * x + 1], row[3 * x]};
    // Packed pixels fill each byte from its high end. With 4 bits and x = 3, bit is 12: byte 1 is
    // shifted right by 8 - 4 - 4 = 0 and masked with 15, which gives its low nibble.
    uint32_t bit = x * img.bitCount;
    uint32_t index = (row[bit / 8] >> (8 - img.bitCount - bit % 8)) & ((1u << img.bitCount) - 1);
    // at() throws for an index past the palette's end, so a palette that is too short for its rows
    // fails the test instead of giving a stray colour.
    const RGBQUAD &q = img.palette.at(index);
    return Rgb{q.rgbRed, q.rgbGreen, q.rgbBlue};
}

// The raw palette index for 8 and 4 bits, and -1 for other depths, 1 bit included. A fixture's
// indices must hold -1 at those depths too, or the comparison in ReadAndCompare fails.
int FilterIndex(const HostImage &img, const uint8_t *row, uint32_t x) {
    if (img.bitCount == 8)
        return row[x];
    return img.bitCount == 4 ? (row[x / 2] >> (x % 2 == 0 ? 4 : 0)) & 0x0F : -1;
}

// GoogleTest builds a new object for each test, so dir is made anew each time and the tests share
// no files.
class ReaderTest : public ::testing::Test {
  protected:
    std::string dir = MakeTempDir();
    // The default name means that a second Put in the same test goes to the same path. Pass a name
    // when two files must exist side by side.
    std::string Put(const std::vector<uint8_t> &bytes, const char *name = "in") {
        std::string path = dir + "/" + name;
        WriteFile(path, bytes);
        return path;
    }
    // Reads the whole image in blocks of perBlock rows and checks every pixel against f.
    void ReadAndCompare(const Fixture &f, uint32_t perBlock, int threshold) {
        HostImage img;
        std::string why;
        HostReadOptions options;
        // A negative threshold means none: the options keep their defaults, and the fixture's own
        // colours and depth are expected.
        if (threshold >= 0) {
            options.bilevel = kBilevelThreshold;
            options.threshold = threshold;
        }
        // A failed ASSERT leaves this function only, so the calling test goes on with its next
        // fixture or block size.
        ASSERT_TRUE(HostOpenImage(Put(f.bytes).c_str(), options, img, why))
            << f.name << ": " << why;
        std::vector<Rgb> expect = threshold >= 0 ? Thresholded(f.colours, threshold) : f.colours;
        ASSERT_EQ(img.width, f.width);
        ASSERT_EQ(img.height, f.height);
        ASSERT_EQ(img.bitCount, threshold >= 0 ? 1 : f.filterBits) << f.name;
        EXPECT_EQ(img.xPelsPerMeter, f.pelsPerMeter);
        uint32_t stride = HostRowStride(img);
        std::vector<uint8_t> block(stride * perBlock);
        for (uint32_t top = 0; top < f.height; top += perBlock) {
            // The last block may be shorter than the others: seven rows in blocks of two would be
            // read as 2, 2, 2 and 1.
            uint32_t rows = std::min(perBlock, f.height - top);
            // The fill wipes out the block before, so a row that HostReadBlock leaves unwritten
            // shows as wrong pixels and not as leftovers.
            std::fill(block.begin(), block.end(), 0xA5);
            // No row number is passed: each call carries on where the last one ended, so the
            // blocks must be asked for in order from the top.
            ASSERT_TRUE(HostReadBlock(img, rows, block.data(), stride, why)) << why;
            for (uint32_t i = 0; i < rows; ++i) {
                // The block is bottom-up: its first image row is in its last slot.
                const uint8_t *row = block.data() + (rows - 1 - i) * stride;
                for (uint32_t x = 0; x < f.width; ++x) {
                    // The fixture's pixels run top-down, row after row, without padding. With
                    // width 10, top 2, i 1 and x 4, the entry is 3 * 10 + 4 = 34.
                    size_t at = (top + i) * f.width + x;
                    ASSERT_EQ(FilterColour(img, row, x), expect[at])
                        << f.name << " pixel " << x << "," << top + i << " blocks of " << perBlock;
                    // A threshold replaces the file's indices with new 1-bit ones, so only
                    // unthresholded reads can be held against the fixture's indices.
                    if (threshold < 0) {
                        ASSERT_EQ(FilterIndex(img, row, x), f.indices[at]) << f.name;
                    }
                }
            }
        }
    }
};

TEST_F(ReaderTest, EveryKindInBlocksOfOneTwoAndAllRows) {
    for (const Fixture &f : AllFixtures()) {
        // ReadAndCompare opens the file again for each size, so every pass starts at the first
        // row.
        for (uint32_t perBlock : {1u, 2u, kFixtureHeight})
            ReadAndCompare(f, perBlock, -1);
    }
}

TEST_F(ReaderTest, ThresholdMakesEveryKindOneBit) {
    for (const Fixture &f : AllFixtures()) {
        // Fixtures that are 1-bit already are read with no threshold (-1) and must keep their own
        // bits.
        for (int level : {1, 100, 200})
            ReadAndCompare(f, 2, f.filterBits == 1 ? -1 : level);
    }
}

TEST_F(ReaderTest, OneBitRowsUseTheFiltersConvention) {
    // A 1 bit is white for the filter, whatever the file's own convention.
    const Fixture cases[] = {MakePnm({"pbm_raw", 4, 1}, 8, 1),
                             MakeBmp({"bmp1_dark_first", 1, 40, 0, {}, false, 0, true}, 8, 1),
                             MakeBmp({"bmp1_light_first", 1, 40, 0, {}, false, 0, false}, 8, 1)};
    for (const Fixture &f : cases) {
        HostImage img;
        std::string why;
        ASSERT_TRUE(HostOpenImage(Put(f.bytes).c_str(), {}, img, why)) << why;
        // Eight 1-bit pixels fill one byte; the row is four bytes long to match the stride passed
        // to HostReadBlock.
        uint8_t row[4] = {};
        ASSERT_TRUE(HostReadBlock(img, 1, row, 4, why)) << why;
        // Pixel 0 is bit 7 of the byte and pixel 7 is bit 0. White is known by its red value of
        // 255.
        for (uint32_t x = 0; x < 8; ++x)
            EXPECT_EQ((row[0] >> (7 - x)) & 1, f.colours[x].r == 255 ? 1 : 0) << f.name << x;
    }
}

TEST_F(ReaderTest, RefusesDamagedAndUnsupportedFiles) {
    Fixture bmp8 = MakeBmp({"bmp8", 8, 40, 0, {}, false, 0, false});
    Fixture bmp24 = MakeBmp({"bmp24", 24, 40, 0, {}, false, 0, false});
    Fixture pgm = MakePnm({"pgm", 5, 255});
    // Takes its bytes by value, so the fixture stays intact for the next case. The patch must fit
    // inside the file, since std::copy does not make it grow.
    auto with = [](std::vector<uint8_t> b, size_t at, std::vector<uint8_t> v) {
        std::copy(v.begin(), v.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
        return b;
    };
    auto cut = [](std::vector<uint8_t> b, size_t n) {
        b.resize(b.size() - n);
        return b;
    };
    // The patches hit fields of the BMP headers: header size at 14, width at 18, planes at 26, bit
    // depth at 28, compression at 30. These are little-endian, so one byte is enough to change a
    // small value: {64} at 14 turns a size of 40 into 64.
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        const char *message;
    } cases[] = {
        {"empty file", {}, "too short"},
        {"not an image", {'%', 'P', 'D', 'F', '-', '1'}, "not an image of a kind that vavevar reads"},
        {"BMP pixels cut short", cut(bmp24.bytes, 3), "truncated"},
        {"BMP header cut short", std::vector<uint8_t>(bmp8.bytes.begin(), bmp8.bytes.begin() + 30),
         "truncated"},
        {"BMP palette cut short",
         std::vector<uint8_t>(bmp8.bytes.begin(), bmp8.bytes.begin() + 100), "truncated"},
        {"RLE8 BMP", with(bmp8.bytes, 30, {1}), "RLE"},
        {"RLE4 BMP", with(bmp8.bytes, 30, {2}), "RLE"},
        {"JPEG BMP", with(bmp24.bytes, 30, {4}), "not supported"},
        {"2-bit BMP", with(bmp8.bytes, 28, {2}), "2-bit BMP"},
        {"64-bit BMP", with(bmp24.bytes, 28, {64}), "64-bit BMP"},
        {"masks on 8 bits", with(bmp8.bytes, 30, {3}), "bit-field masks"},
        {"header of 64 bytes", with(bmp8.bytes, 14, {64}), "header of 64 bytes"},
        {"zero width", with(bmp8.bytes, 18, {0, 0, 0, 0}), "damaged"},
        {"two planes", with(bmp8.bytes, 26, {2}), "damaged"},
        {"PGM pixels cut short", cut(pgm.bytes, 1), "truncated"},
        {"PGM header cut short", {'P', '5', '\n', '1', '3'}, "damaged or truncated"},
        {"PGM maxval 0", {'P', '5', ' ', '1', ' ', '1', ' ', '0', '\n', 0}, "zero"},
        {"PGM maxval above 65535",
         {'P', '2', ' ', '1', ' ', '1', ' ', '7', '0', '0', '0', '0'},
         "damaged"},
    };
    for (const Case &c : cases) {
        HostImage img;
        std::string why;
        // The refusal must come from opening, before a block is asked for. The message need only
        // contain the case's text.
        EXPECT_FALSE(HostOpenImage(Put(c.bytes).c_str(), {}, img, why)) << c.what;
        EXPECT_NE(why.find(c.message), std::string::npos) << c.what << ": " << why;
    }
    HostImage img;
    std::string why;
    EXPECT_FALSE(HostOpenImage((dir + "/missing").c_str(), {}, img, why));
    // For a file that is not there, the reason is the system's error text alone, compared whole.
    EXPECT_EQ(why, std::strerror(ENOENT));
}

// The headers are sound, so opening must succeed and the fault shows only once rows are read. The
// first text has 5 of 6 samples, the second a letter in place of its fifth bit, the third 2 of the
// 3 samples of its one pixel.
TEST_F(ReaderTest, PlainSamplesThatEndEarlyFailWhileReading) {
    const char *texts[] = {"P2 3 2 255\n1 2 3\n4 5", "P1 3 2\n010\n1x1", "P3 1 1 9\n1 2"};
    for (const char *text : texts) {
        HostImage img;
        std::string why;
        ASSERT_TRUE(HostOpenImage(Put(std::vector<uint8_t>(text, text + std::strlen(text))).c_str(), {},
                                  img, why))
            << text;
        std::vector<uint8_t> block(HostRowStride(img) * img.height);
        EXPECT_FALSE(HostReadBlock(img, img.height, block.data(), HostRowStride(img), why)) << text;
        EXPECT_NE(why.find("end early"), std::string::npos) << why;
    }
}

} // namespace
