// PackBits rows: the packets of each row shape, the size bound, and libtiff's reading of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "codecs/encoder.h"
#include "codecs/packbits.h"
#include "support/packbitsrow.h"
#include "support/rawtiff.h"

namespace {

using BYTES = std::vector<uint8_t>;

BYTES Repeat(size_t n, uint8_t b) { return BYTES(n, b); }

// n bytes in which no byte equals its left neighbour.
BYTES Distinct(size_t n) {
    BYTES row(n);
    for (size_t i = 0; i < n; ++i)
        row[i] = uint8_t(i * 7 + 3);
    return row;
}

BYTES Concat(std::initializer_list<BYTES> parts) {
    BYTES all;
    for (const BYTES &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The packets read back in the published way; an empty result marks a malformed stream.
BYTES Unpack(const BYTES &packed) {
    BYTES row;
    for (size_t i = 0; i < packed.size();) {
        const int8_t n = int8_t(packed[i++]);
        if (n == -128)
            return {};
        const size_t len = n >= 0 ? size_t(n) + 1 : 1;
        if (i + len > packed.size())
            return {};
        if (n >= 0)
            row.insert(row.end(), packed.begin() + long(i), packed.begin() + long(i + len));
        else
            row.insert(row.end(), size_t(1 - n), packed[i]);
        i += len;
    }
    return row;
}

struct PACKCASE {
    const char *pszName;
    BYTES row;
    BYTES packed;
};

TEST(PackBits, RowsGiveTheirPackets) {
    const PACKCASE cases[] = {
        {"single", {0x05}, {0x00, 0x05}},
        {"pair", {0x05, 0x05}, {0xFF, 0x05}},
        {"two literals", {0x01, 0x02}, {0x01, 0x01, 0x02}},
        {"literal then pair", {0x01, 0x02, 0x02}, {0x00, 0x01, 0xFF, 0x02}},
        {"pair then literal", {0x01, 0x01, 0x02}, {0xFF, 0x01, 0x00, 0x02}},
        {"pair between literals", {0x01, 0x02, 0x02, 0x03}, {0x00, 0x01, 0xFF, 0x02, 0x00, 0x03}},
        {"mixed",
         {0x01, 0x02, 0x03, 0x03, 0x03, 0x04, 0x05, 0x05},
         {0x01, 0x01, 0x02, 0xFE, 0x03, 0x00, 0x04, 0xFF, 0x05}},
        {"run 128", Repeat(128, 0x07), {0x81, 0x07}},
        {"run 129", Repeat(129, 0x07), {0x81, 0x07, 0x00, 0x07}},
        {"run 130", Repeat(130, 0x07), {0x81, 0x07, 0xFF, 0x07}},
        {"run 256", Repeat(256, 0x07), {0x81, 0x07, 0x81, 0x07}},
        {"run 257", Repeat(257, 0x07), {0x81, 0x07, 0x81, 0x07, 0x00, 0x07}},
        {"white fax row", Repeat(216, 0x00), {0x81, 0x00, 0xA9, 0x00}},
        {"run 27", Repeat(27, 0xFF), {0xE6, 0xFF}},
        {"run of 9 after literals",
         Concat({{0x10, 0x20}, Repeat(9, 0x30), {0x40}}),
         {0x01, 0x10, 0x20, 0xF8, 0x30, 0x00, 0x40}},
    };
    for (const PACKCASE &c : cases)
        EXPECT_EQ(PackInBound(c.row), c.packed) << c.pszName;
}

TEST(PackBits, LiteralStretchesSplitAt128) {
    struct LITCASE {
        size_t n;
        std::vector<uint8_t> headers; // the header bytes in output order
    };
    const LITCASE cases[] = {
        {127, {0x7E}},       {128, {0x7F}},       {129, {0x7F, 0x00}},
        {130, {0x7F, 0x01}}, {256, {0x7F, 0x7F}}, {257, {0x7F, 0x7F, 0x00}},
    };
    for (const LITCASE &c : cases) {
        const BYTES row = Distinct(c.n);
        BYTES expected;
        size_t at = 0;
        for (uint8_t header : c.headers) {
            expected.push_back(header);
            expected.insert(expected.end(), row.begin() + long(at),
                            row.begin() + long(at + header + 1u));
            at += header + 1u;
        }
        ASSERT_EQ(at, c.n);
        EXPECT_EQ(PackInBound(row), expected) << c.n;
    }
}

TEST(PackBits, EmptyRowWritesNothing) {
    uint8_t out[4] = {};
    const uint8_t row[1] = {0x33};
    EXPECT_EQ(EncodeRowPackBits(out, row, 0), 0);
    EXPECT_EQ(EncodeRowPackBits(out, row, -5), 0);
    EXPECT_EQ(out[0], 0);
}

TEST(PackBits, ByteAfterTheRowIsNotRead) {
    // 17 row bytes (a word and more) ending in a run, then a byte that would lengthen the run or
    // one that would not.
    const BYTES expected = {0x0D, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xFE, 15};
    for (uint8_t after : {uint8_t(15), uint8_t(0x55)}) {
        BYTES row = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 15, 15, after};
        BYTES out(32);
        const int32_t n = EncodeRowPackBits(out.data(), row.data(), 17);
        EXPECT_EQ(BYTES(out.begin(), out.begin() + n), expected) << int(after);
    }
}

// The packet rules that hold for every row: the packets decode to the row, no header is 0x80,
// and, in rows without runs longer than 128, the literal bytes are exactly the bytes equal to
// neither neighbour.
void CheckPacketRules(const BYTES &row, const BYTES &packed) {
    ASSERT_EQ(Unpack(packed), row);
    size_t literalBytes = 0;
    for (size_t i = 0; i < packed.size();) {
        const int8_t h = int8_t(packed[i]);
        if (h >= 0)
            literalBytes += size_t(h) + 1;
        i += h >= 0 ? size_t(h) + 2 : 2;
    }
    size_t lonely = 0;
    for (size_t i = 0; i < row.size(); ++i)
        lonely += (i == 0 || row[i] != row[i - 1]) && (i + 1 == row.size() || row[i] != row[i + 1]);
    ASSERT_EQ(literalBytes, lonely);
}

// Every row over a three-letter alphabet up to nine bytes keeps the packet rules, and the size
// stays within the bound (reached by a b b a b b ...).
TEST(PackBits, EveryShortRowRoundTripsWithinBound) {
    for (size_t n = 1; n <= 9; ++n) {
        size_t total = 1;
        for (size_t i = 0; i < n; ++i)
            total *= 3;
        for (size_t v = 0; v < total; ++v) {
            BYTES row(n);
            for (size_t i = 0, x = v; i < n; ++i, x /= 3)
                row[i] = uint8_t(x % 3);
            SCOPED_TRACE(testing::Message() << n << " bytes, row " << v);
            CheckPacketRules(row, PackInBound(row));
        }
    }
    const BYTES worst = {1, 2, 2, 1, 2, 2, 1, 2, 2};
    EXPECT_EQ(PackInBound(worst).size(), BoundRowPackBits(9));
}

// The word scans against every position: a run of 1 to 19 bytes at each offset of a long row
// of distinct bytes, and two runs close together.
TEST(PackBits, RunsAtEveryOffsetOfALongRow) {
    for (size_t at = 0; at < 40; ++at) {
        for (size_t len = 1; len < 20; ++len) {
            BYTES row = Distinct(64);
            std::fill(row.begin() + long(at), row.begin() + long(std::min<size_t>(at + len, 64)),
                      0xEE);
            if (at + len + 3 < 64)
                row[at + len + 2] = row[at + len + 3];
            SCOPED_TRACE(testing::Message() << "run at " << at << ", length " << len);
            CheckPacketRules(row, PackInBound(row));
        }
    }
}

// Rows as a 1-bit page holds them: long white runs, black strokes, noise; read back by libtiff.
BYTES MakePageRow(std::mt19937 &rng, size_t n, int kind) {
    BYTES row(n, 0x00);
    std::uniform_int_distribution<int> byte(0, 255);
    for (size_t i = 0; i < n; ++i) {
        if (kind == 0)
            row[i] = uint8_t(byte(rng));
        else if (kind == 1 && (i / 5) % 9 < 2)
            row[i] = uint8_t(byte(rng) | 0x81); // a stroke of text
        else if (kind == 2 && i % 3 == 0)
            row[i] = uint8_t(i / 3); // a b b pattern of the bound
        else if (kind == 2)
            row[i] = 0xF0;
    }
    if (kind == 3)
        row.assign(n, 0xFF);
    return row;
}

TEST(PackBits, LibtiffReadsPagesBack) {
    std::mt19937 rng(1728);
    const size_t widths[] = {1, 7, 216, 33001};
    for (size_t width : widths) {
        RAWTIFF image;
        image.width = uint32_t(width * 8);
        image.height = 12;
        image.rowsPerStrip = 5;
        image.compression = 32773;
        image.photometric = 1; // a 1 bit is white
        std::vector<BYTES> source;
        for (uint32_t y = 0; y < image.height; ++y) {
            source.push_back(MakePageRow(rng, width, int(y % 4)));
            if (y % image.rowsPerStrip == 0)
                image.strips.emplace_back();
            const BYTES packed = PackInBound(source.back());
            image.strips.back().insert(image.strips.back().end(), packed.begin(), packed.end());
        }
        EXPECT_EQ(DecodeRawStrips(image), source) << width;
    }
}

// One coder packs row after row: each row starts with the byte that ends the row before, and
// still packs as it does alone, its run never joined to the last one.
TEST(PackBits, RowsAreIndependent) {
    const CODERSHAPE shape{48, 6, 8};
    const BYTES rows[] = {{1, 2, 3, 4, 4, 4}, {4, 4, 4, 5, 6, 6}, {6, 6, 7, 7, 7, 7}};
    const BYTES packed[] = {
        {0x02, 1, 2, 3, 0xFE, 4}, {0xFE, 4, 0x00, 5, 0xFF, 6}, {0xFF, 6, 0xFD, 7}};
    void *lpCoder = kEncoderPackBits.Open(shape);
    ASSERT_NE(lpCoder, nullptr);
    for (size_t i = 0; i < std::size(rows); ++i) {
        BYTES out(kEncoderPackBits.BoundRow(shape));
        const uint32_t n = kEncoderPackBits.EncodeRow(lpCoder, rows[i].data(), CODEROUT(out));
        ASSERT_LE(n, out.size()) << "row " << i;
        EXPECT_EQ(BYTES(out.begin(), out.begin() + n), packed[i]) << "row " << i;
        EXPECT_EQ(PackInBound(rows[i]), packed[i]) << "row " << i;
    }
    kEncoderPackBits.Free(lpCoder);
}

} // namespace
