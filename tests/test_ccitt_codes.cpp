// The CCITT coders' bytes for small rows, against streams worked out by hand from the T.4 and
// T.6 code words: the code tables, Modified Huffman and Group 3 rows, Group 4 rows and strip
// ends, all through the coders' entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <memory>
#include <vector>

#include "codecs/ccitt.h"
#include "support/ccitt_harness.h"

namespace {

using BYTES = std::vector<uint8_t>;

// A plain writer of single table codes, a byte at a time, to read the tables by: packs one code
// at *pBitPos, ORing only into the first byte it touches.
uint8_t *PackCode(uint8_t *out, uint16_t *pBitPos, uint16_t code, uint16_t len) {
    const uint16_t p = *pBitPos;
    const uint16_t v = static_cast<uint16_t>(code >> p);
    out[0] |= static_cast<uint8_t>(v >> 8);
    if (8 - p < len)
        out[1] = static_cast<uint8_t>(v);
    if (16 - p < len)
        out[2] = static_cast<uint8_t>(code << (8 - p));
    *pBitPos = (p + len) % 8;
    return out + (p + len) / 8;
}

// The code of one run (a terminating length, a multiple of 64, or -1 for a byte-aligned EOL);
// returns the byte now holding the bit position.
uint8_t *PutRunCode(uint8_t *out, uint16_t *pBitPos, int32_t run, int white) {
    const uint16_t *codes = white != 0 ? WhiteCodes : BlackCodes;
    const uint16_t *lengths = white != 0 ? WhiteLengths : BlackLengths;
    for (; run > 1728; run -= 1728)
        out = PackCode(out, pBitPos, codes[90], lengths[90]);
    if (run == -1) {
        if (*pBitPos != 0)
            ++out;
        out[0] = 0x00;
        out[1] = 0x01;
        *pBitPos = 0;
        return out + 2;
    }
    const int32_t index = run <= 64 ? run : run / 64 + 63;
    return PackCode(out, pBitPos, codes[index], lengths[index]);
}

// A run of any length: make-up code(s) then terminating code when run >= 64.
uint8_t *PutRun(uint8_t *out, uint16_t *pBitPos, int32_t run, int white) {
    if (run >= 64) {
        out = PutRunCode(out, pBitPos, run - run % 64, white);
        run %= 64;
    }
    return PutRunCode(out, pBitPos, run, white);
}

uint8_t *PutModeCode(uint8_t *out, uint16_t *pBitPos, int mode) {
    const uint16_t p = *pBitPos;
    const uint16_t len = ModeLengths[mode];
    const uint8_t b = ModeCodes[mode];
    out[0] |= static_cast<uint8_t>(b >> p);
    if (8 - p > len) {
        *pBitPos = p + len;
        return out;
    }
    out[1] = static_cast<uint8_t>(b << (8 - p));
    *pBitPos = p + len - 8;
    return out + 1;
}

struct RUNCASE {
    int whole;       // 1: PutRun (any run), 0: PutRunCode (one table code or EOL)
    uint16_t bitPos; // bits already used in the first byte
    int32_t run;
    int white;
    BYTES expected; // the bytes from the first one on, up to the one holding the new position
    uint16_t endPos;
};

// PutRun with PutRunCode: make-up codes split off at 64, 1728 repeated above 1728, EOL aligned.
const RUNCASE kRunCases[] = {
    {1, 0, 0, 1, {0x35}, 0},                      // white 0: 00110101
    {1, 0, 1, 0, {0x40}, 3},                      // black 1: 010
    {1, 7, 12, 0, {0x00, 0x1C}, 6},               // black 12 after 7 bits: 0000111
    {0, 7, 1728, 0, {0x00, 0x06, 0x50}, 4},       // black make-up 1728 at bit 7: 0000001100101
    {1, 7, 1728, 0, {0x00, 0x06, 0x50, 0xDC}, 6}, // and black 0: 0000110111
    {1, 3, 64, 1, {0x1B, 0x35}, 0},               // white 64 + 0: 11011 00110101
    {1, 0, 1792, 1, {0x4D, 0xEC, 0xD4}, 6},       // 1728, 64, 0; no extended make-up code
    {1, 0, 3456, 1, {0x4D, 0xA6, 0xCD, 0x40}, 2}, // 1728, 1728, 0
    {0, 0, 3456, 0, {0x03, 0x28, 0x19, 0x40}, 2}, // black make-up 1728 twice
    {0, 5, -1, 1, {0x00, 0x00, 0x01}, 0},         // EOL skips the partial byte
    {0, 0, -1, 0, {0x00, 0x01}, 0},
};

TEST(CcittCodes, PutRunWritesTheRunCodes) {
    for (const RUNCASE &c : kRunCases) {
        BYTES buf(8, 0);
        uint16_t bitPos = c.bitPos;
        const uint8_t *end = c.whole == 0 ? PutRunCode(buf.data(), &bitPos, c.run, c.white)
                                          : PutRun(buf.data(), &bitPos, c.run, c.white);
        const size_t used = static_cast<size_t>(end - buf.data()) + (bitPos != 0 ? 1 : 0);
        EXPECT_EQ(BYTES(buf.begin(), buf.begin() + used), c.expected) << "run " << c.run;
        EXPECT_EQ(bitPos, c.endPos) << "run " << c.run;
        EXPECT_EQ(BYTES(buf.begin() + used, buf.end()), BYTES(8 - used, 0)) << "run " << c.run;
    }
}

struct MODECASE {
    uint16_t bitPos;
    int mode;
    BYTES expected; // first byte (its bits before bitPos zero) and the byte after it
    uint16_t endPos;
    int advance;
};

const MODECASE kModeCases[] = {
    {0, 3, {0x80, 0xAA}, 1, 0}, // V(0): 1
    {7, 3, {0x01, 0x00}, 0, 1}, // fills the byte exactly: the next one is stored as 0
    {5, 1, {0x00, 0x80}, 1, 1}, // pass 0001 across the boundary
    {4, 2, {0x02, 0xAA}, 7, 0}, // horizontal 001
    {6, 6, {0x00, 0x18}, 5, 1}, // VR(3): 0000011
    {2, 9, {0x01, 0x00}, 1, 1}, // VL(3): 0000010
    {0, 5, {0x0C, 0xAA}, 6, 0}, // VR(2): 000011
    {1, 8, {0x04, 0xAA}, 7, 0}, // VL(2): 000010
    {3, 4, {0x0C, 0xAA}, 6, 0}, // VR(1): 011
    {6, 7, {0x01, 0x00}, 1, 1}, // VL(1): 010
};

TEST(CcittCodes, PutModeCodeWritesTheModeCodes) {
    for (const MODECASE &c : kModeCases) {
        uint8_t buf[2] = {0, 0xAA}; // the byte after is stored whole only when reached
        uint16_t bitPos = c.bitPos;
        const uint8_t *end = PutModeCode(buf, &bitPos, c.mode);
        EXPECT_EQ(BYTES(buf, buf + 2), c.expected) << "mode " << c.mode;
        EXPECT_EQ(bitPos, c.endPos) << "mode " << c.mode;
        EXPECT_EQ(end - buf, c.advance) << "mode " << c.mode;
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
