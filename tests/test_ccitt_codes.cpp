// The CCITT coders' bytes for small rows, against streams worked out by hand from the T.4 and
// T.6 code words: the code tables, Modified Huffman and Group 3 rows, Group 4 rows and strip
// ends, all through the coders' entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "codecs/ccitt.h"
#include "support/ccitt_harness.h"

namespace {

using BYTES = std::vector<uint8_t>;

// A row of runs that take turns from white, packed with a 1 bit for white.
BYTES RowOfRuns(const std::vector<uint32_t> &runs) {
    BYTES row;
    uint32_t x = 0;
    for (size_t i = 0; i < runs.size(); ++i)
        for (uint32_t end = x + runs[i]; x < end; ++x) {
            if (x % 8 == 0)
                row.push_back(0);
            row.back() |= static_cast<uint8_t>((i % 2 == 0 ? 0x80 : 0) >> (x % 8));
        }
    return row;
}

// Code words written as the standards print them, one after another, the last byte filled out
// with zeros; bPending: a Group 4 strip's closing byte, which holds the bits of no whole byte,
// so that it is empty when the words end on a byte.
BYTES PackWords(const std::vector<std::string> &words, bool bPending) {
    BYTES bytes;
    size_t at = 0;
    for (const std::string &word : words)
        for (char bit : word) {
            if (at % 8 == 0)
                bytes.push_back(0);
            bytes.back() |= static_cast<uint8_t>((bit == '1' ? 0x80 : 0) >> (at % 8));
            ++at;
        }
    if (bPending && at % 8 == 0)
        bytes.push_back(0);
    return bytes;
}

struct WORDCASE {
    const char *name;
    uint16_t compression; // 2 Modified Huffman (one row), 4 Group 4
    std::vector<std::vector<uint32_t>> rows;
    std::vector<std::string> words; // from the T.4 run tables and the T.6 mode codes
};

const char *const kHorizontal = "001";
const char *const kV0 = "1";

const WORDCASE kWordCases[] = {
    {"white 0 ahead of black", 2, {{0, 1}}, {"00110101", "010"}},
    {"black 12 across a byte", 2, {{18, 12}}, {"0100111", "0000111"}},
    {"short runs of both colours", 2, {{1, 2, 3, 4, 5, 6, 7}},
     {"000111", "11", "1000", "011", "1100", "0010", "1111"}},
    {"make-up codes of both colours", 2, {{133, 65}}, {"10010", "1100", "0000001111", "010"}},
    {"white 64 ends in white 0", 2, {{64}}, {"11011", "00110101"}},
    {"1792 as 1728 and 64, no extended code", 2, {{1792}}, {"010011011", "11011", "00110101"}},
    {"white 3456 as 1728 twice", 2, {{3456}}, {"010011011", "010011011", "00110101"}},
    {"black 3456 as 1728 twice", 2, {{18, 3456}},
     {"0100111", "0000001100101", "0000001100101", "0000110111"}},
    {"horizontal", 4, {{4, 4, 8}}, {kHorizontal, "1011", "011", kV0}},
    {"VR(1)", 4, {{4, 4, 8}, {5, 4, 7}}, {kHorizontal, "1011", "011", kV0, "011", "011", kV0}},
    {"VR(2)", 4, {{4, 4, 8}, {6, 4, 6}},
     {kHorizontal, "1011", "011", kV0, "000011", "000011", kV0}},
    {"VR(3)", 4, {{4, 4, 8}, {7, 4, 5}},
     {kHorizontal, "1011", "011", kV0, "0000011", "0000011", kV0}},
    {"VL(1)", 4, {{4, 4, 8}, {3, 4, 9}}, {kHorizontal, "1011", "011", kV0, "010", "010", kV0}},
    {"VL(2)", 4, {{4, 4, 8}, {2, 4, 10}},
     {kHorizontal, "1011", "011", kV0, "000010", "000010", kV0}},
    {"VL(3)", 4, {{4, 4, 8}, {1, 4, 11}},
     {kHorizontal, "1011", "011", kV0, "0000010", "0000010", kV0}},
    {"pass", 4, {{2, 2, 12}, {16}}, {kHorizontal, "0111", "11", kV0, "0001", kV0}},
};

// The coders' output for chosen runs and modes, against the code words of the tables.
TEST(CcittCodes, RowsGiveTheCodeWordsOfTheirRuns) {
    for (const WORDCASE &c : kWordCases) {
        ROWS rows;
        for (const std::vector<uint32_t> &runs : c.rows)
            rows.push_back(RowOfRuns(runs));
        const uint32_t width = std::accumulate(c.rows[0].begin(), c.rows[0].end(), 0u);
        const CCITTRESULT coded = EncodeCcitt(CCITTJOB{c.compression, width, 0, 0}, rows);
        EXPECT_EQ(coded.fault, "") << c.name;
        EXPECT_EQ(coded.strips, ROWS{PackWords(c.words, c.compression == 4)}) << c.name;
    }
}

struct ROWCASE {
    const char *name;
    uint32_t width;
    BYTES row;
    int g3;
    int first; // 1: the strip's first row, 0: a row after it
    BYTES expected;
};

const ROWCASE kRowCases[] = {
    {"white8", 8, {0xFF}, 0, 1, {0x98}},
    {"black8", 8, {0x00}, 0, 1, {0x35, 0x14}},
    {"white8FirstG3", 8, {0xFF}, 1, 1, {0x00, 0x01, 0x98, 0x00, 0x01}},
    {"white8LaterG3", 8, {0xFF}, 1, 0, {0x98, 0x00, 0x01}},
    {"blackWhiteTwice", 4, {0x5F}, 0, 1, {0x35, 0x43, 0xA1, 0xC0}},
    {"padBitsIgnored", 5, {0xB7}, 0, 1, {0x1D, 0x3A}},
    {"white64", 64, BYTES(8, 0xFF), 0, 1, {0xD9, 0xA8}},
    {"white1728", 1728, BYTES(216, 0xFF), 0, 1, {0x4D, 0x9A, 0x80}},
    {"white1729", 1729, BYTES(217, 0xFF), 0, 1, {0x4D, 0x8E}},
    {"white1792", 1792, BYTES(224, 0xFF), 0, 1, {0x4D, 0xEC, 0xD4}},
    {"white3456", 3456, BYTES(432, 0xFF), 0, 1, {0x4D, 0xA6, 0xCD, 0x40}},
    {"black1728", 1728, BYTES(216, 0x00), 0, 1, {0x35, 0x03, 0x28, 0x6E}},
    // 3 white, 70 black (make-up 64 + 6), 1 white: 1000 0000001111 0010 000111
    {"blackMakeUp", 74, {0xE0, 0, 0, 0, 0, 0, 0, 0, 0, 0x55}, 0, 1, {0x80, 0x3C, 0x87}},
    // a Group 3 row whose code (white 29: 00000010) ends on a byte boundary
    {"alignedG3", 29, {0xFF, 0xFF, 0xFF, 0xFD}, 1, 0, {0x02, 0x00, 0x01}},
    {"shortG3", 16, {0xFF, 0xFF}, 1, 0, {0xA8, 0x00, 0x01}}, // white 16: 101010, fill
};

// Each row is coded into a room of its bound that holds other bytes, which the coder must
// neither read nor need.
TEST(CcittCodes, EncodeRow1DGivesTheRowBytes) {
    for (const ROWCASE &c : kRowCases) {
        const ENCODER &entry = CcittEntry(c.g3 != 0 ? 3 : 2);
        void *coder = entry.Open(CcittShape(c.width));
        ASSERT_NE(coder, nullptr) << c.name;
        const uint32_t bound = BoundRow1D(c.width, c.g3);
        BYTES earlier(bound);
        EXPECT_EQ(entry.OpenStrip(coder, CODEROUT(earlier)), 0u) << c.name;
        if (c.first == 0)
            entry.EncodeRow(coder, c.row.data(), CODEROUT(earlier));
        std::unique_ptr<uint8_t[]> out = std::make_unique<uint8_t[]>(bound);
        std::fill(out.get(), out.get() + bound, 0xA5);
        const uint32_t count = entry.EncodeRow(coder, c.row.data(), CODEROUT(out.get(), bound));
        EXPECT_EQ(entry.CloseStrip(coder, CODEROUT(earlier)), 0u) << c.name;
        entry.Free(coder);
        ASSERT_LE(count, bound) << c.name;
        EXPECT_EQ(BYTES(out.get(), out.get() + count), c.expected) << c.name;
    }
}

// Where a stream's last 1 bit ends, in bits from its start.
uint32_t EndOfLastOne(const BYTES &bytes) {
    for (size_t i = bytes.size(); i-- > 0;)
        if (bytes[i] != 0)
            return static_cast<uint32_t>(i * 8 + 8) - std::countr_zero(bytes[i]);
    return 0;
}

// The changing elements of a row of that width, pixel by pixel.
uint32_t CountChanges(const BYTES &row, uint32_t width) {
    uint32_t changes = 0;
    uint32_t colour = 1;
    for (uint32_t x = 0; x < width; ++x) {
        const uint32_t pixel = (row[x / 8] >> (7 - x % 8)) & 1;
        changes += pixel != colour ? 1 : 0;
        colour = pixel;
    }
    return changes;
}

// The one strip of a Group 4 image of those rows, closed by the image's pending byte.
CCITTRESULT EncodeG4(uint32_t width, const ROWS &rows) {
    return EncodeCcitt(CCITTJOB{4, width, 0, 0}, rows);
}

struct G4STEP {
    BYTES row;
    int32_t count;
    uint16_t bitPos;
    uint8_t pending;
};

struct G4CASE {
    const char *name;
    uint32_t width;
    std::vector<G4STEP> steps;
};

const G4CASE kG4Cases[] = {
    {"whiteRow", 8, {{{0xFF}, 0, 1, 0x80}}}, // V(0)
    {"threeWhiteRows", 8, {{{0xFF}, 0, 1, 0x80}, {{0xFF}, 0, 2, 0xC0}, {{0xFF}, 0, 3, 0xE0}}},
    {"blackRows", 8, {{{0x00}, 2, 1, 0x80}, {{0x00}, 0, 3, 0xE0}}}, // H W0 B8, then V(0) V(0)
    {"pass", 16, {{{0xCF, 0xFF}, 1, 2, 0xC0}, {{0xFF, 0xFF}, 0, 7, 0xC6}}}, // H W2 B2 V0; P V0
};

// The pending bits show in the image's closing byte; how many there are shows where the same
// row once more ends, as it codes as one V(0), a 1 bit, per changing element and one for its end.
TEST(CcittCodes, EncodeRowG4CountsWholeBytesAndKeepsThePendingOne) {
    for (const G4CASE &c : kG4Cases) {
        ROWS rows;
        uint32_t whole = 0;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const G4STEP &s = c.steps[i];
            rows.push_back(s.row);
            const CCITTRESULT coded = EncodeG4(c.width, rows);
            ASSERT_EQ(coded.fault, "") << c.name << " row " << i;
            EXPECT_EQ(coded.rowBytes.back(), static_cast<uint32_t>(s.count))
                << c.name << " row " << i;
            whole += coded.rowBytes.back();
            ASSERT_EQ(coded.strips[0].size(), whole + 1) << c.name << " row " << i;
            EXPECT_EQ(coded.strips[0].back(), s.pending) << c.name << " row " << i;
            ROWS again = rows;
            again.push_back(s.row);
            const uint32_t ones = CountChanges(s.row, c.width) + 1;
            EXPECT_EQ(EndOfLastOne(EncodeG4(c.width, again).strips[0]) - ones, whole * 8 + s.bitPos)
                << c.name << " row " << i;
        }
    }
}

struct STRIPCASE {
    const char *name;
    CCITTJOB job;
    ROWS rows;
    std::vector<uint32_t> rowBytes; // what each row step returns
    ROWS strips;
};

const STRIPCASE kStripCases[] = {
    // Modified Huffman: no EOLs and no RTC.
    {"mhRows", {2, 8, 0, 0}, {{0xFF}, {0x00}}, {1, 2}, {{0x98, 0x35, 0x14}}},
    // EOL, white 8, EOL, white 8, EOL, then the RTC: six more EOLs.
    {"g3Rtc",
     {3, 8, 0, 0},
     {{0xFF}, {0xFF}},
     {5, 3},
     {{0x00, 0x01, 0x98, 0x00, 0x01, 0x98, 0x00, 0x01, 0x00, 0x10, 0x01, 0x00, 0x10, 0x01, 0x00,
       0x10, 0x01}}},
    // A Group 3 strip is read by itself, from an EOL ahead of its first row.
    {"g3Strips",
     {3, 8, 1, 0},
     {{0xFF}, {0x00}},
     {5, 6},
     {{0x00, 0x01, 0x98, 0x00, 0x01},
      {0x00, 0x01, 0x35, 0x14, 0x00, 0x01, 0x00, 0x10, 0x01, 0x00, 0x10, 0x01, 0x00, 0x10, 0x01}}},
    // Group 4: the first row of every strip is coded against a white line again.
    {"g4WhiteImage", {4, 8, 0, 0}, {{0xFF}}, {0}, {{0x80}}},
    {"g4EightWhiteRows", {4, 8, 8, 0}, ROWS(8, {0xFF}), {0, 0, 0, 0, 0, 0, 0, 1}, {{0xFF, 0x00}}},
    // The eighth V(0) completes the byte; the strip's close then writes an empty pending byte,
    // and the next strip starts on a byte of its own.
    {"g4EightWhiteRowsThenStrip",
     {4, 8, 8, 0},
     {{0xFF}, {0xFF}, {0xFF}, {0xFF}, {0xFF}, {0xFF}, {0xFF}, {0xFF}, {0x00}},
     {0, 0, 0, 0, 0, 0, 0, 1, 2},
     {{0xFF, 0x00}, {0x26, 0xA2, 0x80}}},
    {"g4PassImage", {4, 16, 0, 0}, {{0xCF, 0xFF}, {0xFF, 0xFF}}, {1, 0}, {{0x2F, 0xC6}}},
    {"g4BlackStrips",
     {4, 8, 1, 0},
     {{0x00}, {0x00}},
     {2, 2},
     {{0x26, 0xA2, 0x80}, {0x26, 0xA2, 0x80}}},
    {"g4PassStrips",
     {4, 16, 2, 0},
     ROWS{{0xCF, 0xFF}, {0xFF, 0xFF}, {0xCF, 0xFF}},
     {1, 0, 1},
     {{0x2F, 0xC6}, {0x2F, 0xC0}}},
};

TEST(CcittCodes, StripsGiveTheirBytes) {
    for (const STRIPCASE &c : kStripCases) {
        const CCITTRESULT coded = EncodeCcitt(c.job, c.rows);
        EXPECT_EQ(coded.rowBytes, c.rowBytes) << c.name;
        EXPECT_EQ(coded.strips, c.strips) << c.name;
        EXPECT_EQ(coded.fault, "") << c.name;
    }
}

TEST(CcittCodes, IdenticalRowCodesOneV0PerChangingElement) {
    const BYTES row = {0x1E, 0x3E}; // black 0-2, 7-9 and 15: changes at 0, 3, 7, 10, 15
    // The second row ends in a V(0), a 1 bit, so the stream's last 1 bit marks its end.
    const uint32_t before = EndOfLastOne(EncodeG4(16, {row, row}).strips[0]);
    const CCITTRESULT coded = EncodeG4(16, {row, row, row});
    const uint32_t after = EndOfLastOne(coded.strips[0]);
    ASSERT_EQ(after - before, 6u);
    for (uint32_t bit = before; bit < after; ++bit)
        EXPECT_EQ((coded.strips[0][bit / 8] >> (7 - bit % 8)) & 1, 1) << "bit " << bit;
}

} // namespace
