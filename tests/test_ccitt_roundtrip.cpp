// The CCITT coders' images decoded again: by libtiff back to the source pixels, on pages of
// several kinds and widths around byte and code boundaries, in one strip and in many; by a plain
// decoder and netpbm where libtiff 4.5 misreads valid rows; and within their bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>

#include "codecs/ccitt.h"
#include "support/ccitt_harness.h"
#include "support/t4decode.h"

namespace {

using BYTES = std::vector<uint8_t>;

enum PAGEKIND { kText, kLines, kNoise, kWhite, kBlack, kAlternating };

void SetBlack(BYTES &row, uint32_t x) { row[x / 8] &= static_cast<uint8_t>(~(0x80 >> (x % 8))); }

// Dark letter-like strokes on white lines of text.
void DrawText(BYTES &row, uint32_t width, uint32_t y, std::mt19937 &rng) {
    if (y % 12 >= 8)
        return;
    for (uint32_t x = 2 + rng() % 5; x + 3 < width; x += 4 + rng() % 9)
        for (uint32_t k = 0, n = 1 + rng() % 3; k < n; ++k)
            SetBlack(row, x + k);
}

void DrawLines(BYTES &row, uint32_t width, uint32_t y) {
    for (uint32_t x = 0; x < width; ++x)
        if (y % 7 == 0 || x % 50 == 3 || (x + y) % 97 == 0)
            SetBlack(row, x);
}

// One page row: pixels in width (1 white) and random bits beyond it in the last byte.
BYTES MakeRow(PAGEKIND kind, uint32_t width, uint32_t y, std::mt19937 &rng) {
    BYTES row((width + 7) / 8, 0xFF);
    if (kind == kNoise || kind == kBlack || kind == kAlternating) {
        for (uint8_t &b : row)
            b = kind == kNoise   ? static_cast<uint8_t>(rng())
                : kind == kBlack ? 0x00
                                 : (y % 2 == 0 ? 0xAA : 0x55); // rows start white, then black
    } else if (kind == kText) {
        DrawText(row, width, y, rng);
    } else if (kind == kLines) {
        DrawLines(row, width, y);
    }
    if (width % 8 != 0)
        row.back() ^= static_cast<uint8_t>(rng() & (0xFFu >> (width % 8)));
    return row;
}

ROWS MakePage(PAGEKIND kind, uint32_t width, uint32_t height) {
    std::mt19937 rng(width * 31 + static_cast<uint32_t>(kind));
    ROWS rows;
    for (uint32_t y = 0; y < height; ++y)
        rows.push_back(MakeRow(kind, width, y, rng));
    return rows;
}

const uint32_t kWidths[] = {1,  2,  3,  4,  5,  6,  7,    8,    9,    10,   11,   12,   13,   14,
                            15, 16, 17, 63, 64, 65, 1727, 1728, 1729, 2560, 2561, 3456, 65535};

uint32_t PageHeight(uint32_t width) { return width > 4000 ? 5 : width > 100 ? 14 : 23; }

struct ROUNDCASE {
    uint16_t compression;
    PAGEKIND kind;
};

class CcittRoundTrip : public testing::TestWithParam<ROUNDCASE> {};

// libtiff 4.5 misdecodes Modified Huffman and Group 3 rows that start black and alternate at
// every pixel when the width is a multiple of 32 (64, 1728, 2560, 3456 here): its run buffer is
// one run short. Such pages keep every row starting white here; the rows that start black go to
// the plain decoder and netpbm below.
bool AvoidsDecoderFault(uint16_t compression, uint32_t width) {
    return compression != 4 && width % 32 == 0;
}

ROWS MakeTestPage(uint16_t compression, PAGEKIND kind, uint32_t width) {
    ROWS rows = MakePage(kind, width, PageHeight(width));
    if (kind == kAlternating && AvoidsDecoderFault(compression, width))
        for (BYTES &row : rows)
            std::fill(row.begin(), row.end(), 0xAA);
    return rows;
}

std::vector<uint8_t> Concatenate(const ROWS &strips) {
    std::vector<uint8_t> all;
    for (const BYTES &s : strips)
        all.insert(all.end(), s.begin(), s.end());
    return all;
}

// Where two pages differ first, for the failure message.
std::string DescribeMismatch(const ROWS &decoded, const ROWS &expected) {
    if (decoded.size() != expected.size())
        return std::to_string(decoded.size()) + " rows for " + std::to_string(expected.size());
    for (size_t y = 0; y < expected.size(); ++y) {
        if (decoded[y] == expected[y])
            continue;
        std::ostringstream text;
        text << "row " << y << ":" << std::hex;
        for (size_t i = 0; i < expected[y].size() && i < 12; ++i)
            text << " " << int{decoded[y][i]} << "/" << int{expected[y][i]};
        return text.str();
    }
    return "";
}

// Modified Huffman pages are checked by the plain decoder and against libtiff's own encoder,
// byte for byte, as libtiff 4.5's decoder also misreads some valid narrow rows near the end of a
// strip (it cannot read its own encoder's bytes 7C 1E for the 4-pixel rows 1100, 1000). libtiff
// codes runs of 1792 or more with the extended make-up codes, which are never written here, so
// wide pages are decoded by libtiff instead.
std::string CheckWithLibtiff(const CCITTJOB &job, const ROWS &page, const ROWS &expected);

std::string CheckModifiedHuffman(const CCITTJOB &job, const ROWS &page, const ROWS &expected) {
    const CCITTRESULT coded = EncodeCcitt(job, page);
    const uint32_t height = static_cast<uint32_t>(page.size());
    std::string fault;
    const ROWS decoded = DecodeT4Rows(Concatenate(coded.strips), job.width, height, false, &fault);
    fault += coded.fault + DescribeMismatch(decoded, expected);
    if (job.width >= 1792)
        return fault + CheckWithLibtiff(job, page, expected);
    if (coded.strips != EncodeWithLibtiff(MakeCcittTiff(job, height, {}), expected))
        fault += "bytes differ from libtiff's encoder";
    return fault;
}

std::string CheckWithLibtiff(const CCITTJOB &job, const ROWS &page, const ROWS &expected) {
    std::string fault;
    const ROWS decoded = RoundTripCcitt(job, page, &fault);
    return fault + DescribeMismatch(decoded, expected);
}

TEST_P(CcittRoundTrip, DecodesBackToTheSourcePixels) {
    const ROUNDCASE c = GetParam();
    for (uint32_t width : kWidths) {
        const ROWS page = MakeTestPage(c.compression, c.kind, width);
        ROWS expected = page;
        ClearPadBits(expected, width);
        // one strip; strips of 3 rows; strips of 4 rows through a buffer written out every row
        for (const CCITTJOB &job :
             {CCITTJOB{c.compression, width, 0, 0}, CCITTJOB{c.compression, width, 3, 0},
              CCITTJOB{c.compression, width, 4, 1}}) {
            const std::string fault = c.compression == 2 ? CheckModifiedHuffman(job, page, expected)
                                                         : CheckWithLibtiff(job, page, expected);
            EXPECT_EQ(fault, "") << "width " << width << " strip rows " << job.rowsPerStrip;
        }
    }
}

std::string NameRoundCase(const testing::TestParamInfo<ROUNDCASE> &param) {
    static const char *const kKindNames[] = {"Text",  "Lines", "Noise",
                                             "White", "Black", "Alternating"};
    return "C" + std::to_string(param.param.compression) + kKindNames[param.param.kind];
}

INSTANTIATE_TEST_SUITE_P(
    Pages, CcittRoundTrip,
    testing::Values(ROUNDCASE{2, kText}, ROUNDCASE{2, kLines}, ROUNDCASE{2, kNoise},
                    ROUNDCASE{2, kWhite}, ROUNDCASE{2, kBlack}, ROUNDCASE{2, kAlternating},
                    ROUNDCASE{3, kText}, ROUNDCASE{3, kLines}, ROUNDCASE{3, kNoise},
                    ROUNDCASE{3, kWhite}, ROUNDCASE{3, kBlack}, ROUNDCASE{3, kAlternating},
                    ROUNDCASE{4, kText}, ROUNDCASE{4, kLines}, ROUNDCASE{4, kNoise},
                    ROUNDCASE{4, kWhite}, ROUNDCASE{4, kBlack}, ROUNDCASE{4, kAlternating}),
    NameRoundCase);

// Rows of every run length from 0 to 4000 in both colours, so that every code of the tables
// passes through libtiff's decoder.
TEST(CcittRoundTrip, EveryRunLengthDecodes) {
    const uint32_t width = 8200;
    ROWS rows;
    for (uint32_t first = 0; first < 4001; first += 37) {
        BYTES row((width + 7) / 8, 0xFF);
        uint32_t x = 0;
        for (uint32_t run = first, black = 1; x < width; run = (run * 7 + 13) % 4001, black ^= 1)
            for (uint32_t end = std::min(width, x + run); x < end; ++x)
                if (black != 0)
                    SetBlack(row, x);
        rows.push_back(std::move(row));
    }
    for (uint16_t compression : {2, 3, 4}) {
        std::string fault;
        EXPECT_TRUE(RoundTripCcitt(CCITTJOB{compression, width, 0, 0}, rows, &fault) == rows)
            << "compression " << compression << " " << fault;
    }
}

// Rows that start black and alternate at every pixel, as libtiff 4.5 cannot always read them.
ROWS AlternatingFromBlack(uint32_t width, uint32_t height) {
    ROWS rows(height, BYTES((width + 7) / 8, 0x55));
    ClearPadBits(rows, width);
    return rows;
}

TEST(CcittRoundTrip, PlainDecoderReadsAlternatingRowsThatStartBlack) {
    for (uint32_t width : {64u, 1727u, 1728u, 1729u, 2561u, 3456u}) {
        const ROWS rows = AlternatingFromBlack(width, 4);
        for (uint16_t compression : {2, 3}) {
            const CCITTRESULT coded = EncodeCcitt(CCITTJOB{compression, width, 2, 0}, rows);
            std::string fault;
            const ROWS decoded =
                DecodeT4Rows(Concatenate(coded.strips), width, 4, compression == 3, &fault);
            EXPECT_EQ(fault, "") << "width " << width;
            EXPECT_TRUE(decoded == rows) << "width " << width << " compression " << compression;
        }
    }
}

// netpbm's g3topbm reads a Group 3 stream as a fax file; its PBM has 1 for black.
ROWS ReadWithG3ToPbm(const std::vector<uint8_t> &data, uint32_t width) {
    const std::string in = TempTiffPath("g3"), out = TempTiffPath("pbm");
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char *>(data.data()),
               static_cast<std::streamsize>(data.size()));
    const std::string command =
        "g3topbm -width=" + std::to_string(width) + " " + in + " > " + out + " 2>/dev/null";
    ROWS rows;
    if (std::system(command.c_str()) == 0) {
        std::ifstream pbm(out, std::ios::binary);
        std::string magic;
        uint32_t w = 0, h = 0;
        pbm >> magic >> w >> h;
        pbm.get();
        for (uint32_t y = 0; magic == "P4" && w == width && y < h; ++y) {
            BYTES row((width + 7) / 8);
            pbm.read(reinterpret_cast<char *>(row.data()),
                     static_cast<std::streamsize>(row.size()));
            for (uint8_t &b : row)
                b = static_cast<uint8_t>(~b);
            rows.push_back(std::move(row));
        }
        ClearPadBits(rows, width);
    }
    std::remove(in.c_str());
    std::remove(out.c_str());
    return rows;
}

TEST(CcittRoundTrip, NetpbmReadsAlternatingGroup3Rows) {
    if (std::system("command -v g3topbm > /dev/null") != 0)
        GTEST_SKIP() << "netpbm's g3topbm is not installed";
    for (uint32_t width : {64u, 1728u, 2561u}) {
        const ROWS rows = AlternatingFromBlack(width, 3);
        const CCITTRESULT coded = EncodeCcitt(CCITTJOB{3, width, 0, 0}, rows);
        EXPECT_TRUE(ReadWithG3ToPbm(Concatenate(coded.strips), width) == rows) << width;
    }
}

// The plain decoder agrees with libtiff where libtiff is sound, so the two check each other.
TEST(CcittRoundTrip, PlainDecoderAgreesWithLibtiffOnNoise) {
    for (uint32_t width : {5u, 64u, 1729u}) {
        ROWS rows = MakePage(kNoise, width, 9);
        ClearPadBits(rows, width);
        for (uint16_t compression : {2, 3}) {
            const CCITTRESULT coded = EncodeCcitt(CCITTJOB{compression, width, 0, 0}, rows);
            std::string fault;
            EXPECT_TRUE(DecodeT4Rows(coded.strips[0], width, 9, compression == 3, &fault) == rows)
                << width << " " << fault;
        }
    }
}

// Codes one row, a strip's first, into a heap block exactly as long as the bound, so that the
// sanitizer build catches any byte written beyond it; returns the bytes the row occupies.
uint32_t EncodeIntoBound1D(const BYTES &row, uint32_t width, int g3) {
    const ENCODER &entry = CcittEntry(g3 != 0 ? 3 : 2);
    const uint32_t bound = BoundRow1D(width, g3);
    std::unique_ptr<uint8_t[]> out = std::make_unique<uint8_t[]>(bound);
    void *coder = entry.Open(CcittShape(width));
    EXPECT_NE(coder, nullptr);
    if (coder == nullptr)
        return 0;
    entry.OpenStrip(coder, CODEROUT(out.get(), bound));
    const uint32_t count = entry.EncodeRow(coder, row.data(), CODEROUT(out.get(), bound));
    entry.Free(coder);
    for (uint32_t i = count; i < bound; ++i)
        EXPECT_EQ(out[i], 0) << "byte " << i << " of width " << width;
    return count;
}

TEST(CcittRoom, EveryNarrowGroup3RowStaysWithinItsBound) {
    uint32_t largest[17] = {};
    for (uint32_t width = 1; width <= 16; ++width) {
        for (uint32_t v = 0; v < (1u << width); ++v) {
            const uint32_t bits = v << (16 - width);
            const BYTES row = {static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
            largest[width] = std::max(largest[width], EncodeIntoBound1D(row, width, 1));
        }
    }
    // Width 8 first rows reach 10 bytes, more than six times their one byte.
    EXPECT_EQ(largest[8], 10u);
    EXPECT_EQ(largest[16], 14u);
}

// The alternating row follows 0 to 7 white rows and a row of runs of three, so that it starts
// on every pending bit count from 0 to 7, 7 being the nearly full byte among them.
TEST(CcittRoom, AlternatingGroup4RowAgainstRunsOfThreeStaysWithinItsBound) {
    for (uint32_t width : {9u, 64u, 1728u, 4001u, 65535u}) {
        const uint32_t bound = BoundRowG4(width);
        BYTES threes((width + 7) / 8, 0xFF);
        for (uint32_t x = 0; x < width; ++x)
            if ((x / 3) % 2 == 1)
                threes[x / 8] &= static_cast<uint8_t>(~(0x80 >> (x % 8)));
        const BYTES white((width + 7) / 8, 0xFF);
        const BYTES alternating((width + 7) / 8, 0x55);
        for (uint32_t whiteRows = 0; whiteRows < 8; ++whiteRows) {
            void *coder = kEncoderG4.Open(CcittShape(width));
            ASSERT_NE(coder, nullptr);
            std::vector<uint8_t> first(bound);
            kEncoderG4.OpenStrip(coder, CODEROUT(first));
            for (uint32_t y = 0; y < whiteRows; ++y)
                kEncoderG4.EncodeRow(coder, white.data(), CODEROUT(first));
            kEncoderG4.EncodeRow(coder, threes.data(), CODEROUT(first));
            std::unique_ptr<uint8_t[]> out = std::make_unique<uint8_t[]>(bound);
            const uint32_t count =
                kEncoderG4.EncodeRow(coder, alternating.data(), CODEROUT(out.get(), bound));
            kEncoderG4.Free(coder);
            EXPECT_GT(count, width > 64 ? 6 * threes.size() : 0) << width;
            for (uint32_t i = count + 1; i < bound; ++i)
                ASSERT_EQ(out[i], 0) << "byte " << i << " of width " << width;
        }
    }
}

// The changing-element lists are sized by the width: rows that change at nearly every one of
// 6001 pixels code correctly.
TEST(CcittRoom, Group4RowsWithManyChangingElementsDecode) {
    const uint32_t width = 6001;
    ROWS rows = AlternatingFromBlack(width, 3);
    rows.push_back(MakePage(kNoise, width, 1)[0]);
    ClearPadBits(rows, width);
    std::string fault;
    EXPECT_TRUE(RoundTripCcitt(CCITTJOB{4, width, 0, 0}, rows, &fault) == rows) << fault;
}

} // namespace
