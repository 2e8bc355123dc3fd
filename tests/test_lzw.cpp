// LZW strips: the codes and bytes of small strips, the code-width schedule at its edges, and
// libtiff's reading of strips of every kind of content; all of it for both coding loops, and
// for the loops taking turns from row to row. Whole pages of the filter pass the strict reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

#include "codecs/lzw.h"
#include "support/jobs.h"
#include "support/pageview.h"
#include "support/rawtiff.h"
#include "support/shownpage.h"

namespace {

using BYTES = std::vector<uint8_t>;

constexpr uint16_t kClear = 256;
constexpr uint16_t kEoi = 257;

// A coder opened through the table entry, its loop fixed, with the shape its rows have.
struct LZWJOB {
    std::unique_ptr<void, void (*)(void *)> coder;
    CODERSHAPE shape;
};

// A coder whose rows choose its loop.
std::unique_ptr<LZWJOB> OpenLzwJob(CODERSHAPE shape) {
    auto job = std::unique_ptr<LZWJOB>(
        new LZWJOB{{kEncoderLzw.Open(shape), kEncoderLzw.Free}, shape});
    EXPECT_NE(job->coder, nullptr);
    return job;
}

// 8-bit rows of one byte unless told otherwise.
std::unique_ptr<LZWJOB> BeginLzwJob(LZWLOOP wLoop, CODERSHAPE shape = {1, 1, 8}) {
    auto job = OpenLzwJob(shape);
    ForceLzwLoop(job->coder.get(), wLoop);
    return job;
}

LZWCODESTATE CodeState(const LZWJOB *job) { return ReadLzwCodeState(job->coder.get()); }

// One strip as the pipeline gathers it: each step gets a fresh heap block exactly as large as
// the step's bound (so that the sanitizer sees any byte touched past it), filled with ones, so
// that a step that counts a byte it did not write, or takes bits from the room, shows.
template <typename STEP> void RunStep(BYTES *strip, uint32_t dwRoom, STEP step) {
    std::unique_ptr<uint8_t[]> buf(new uint8_t[dwRoom]);
    std::fill_n(buf.get(), dwRoom, uint8_t{0xFF});
    const uint32_t n = step(CODEROUT(buf.get(), dwRoom));
    ASSERT_LE(n, dwRoom);
    strip->insert(strip->end(), buf.get(), buf.get() + n);
}

void OpenStrip(LZWJOB *job, BYTES *strip) {
    RunStep(strip, kOpenBytesLzw,
            [&](CODEROUT out) { return kEncoderLzw.OpenStrip(job->coder.get(), out); });
}

// Rows as long as the shape's go through the entry the pipeline calls; rows cut to other
// lengths through the byte coder beneath it.
void CodeRow(LZWJOB *job, BYTES *strip, const BYTES &row) {
    const auto dwCount = uint32_t(row.size());
    RunStep(strip, BoundRowLzw(dwCount), [&](CODEROUT out) {
        return dwCount == job->shape.dwRowBytes
                   ? kEncoderLzw.EncodeRow(job->coder.get(), row.data(), out)
                   : EncodeBytesLzw(job->coder.get(), row.data(), dwCount, out);
    });
}

BYTES CloseStrip(LZWJOB *job, BYTES *strip) {
    RunStep(strip, kCloseBytesLzw,
            [&](CODEROUT out) { return kEncoderLzw.CloseStrip(job->coder.get(), out); });
    EXPECT_EQ(CodeState(job).wPendingBits, 0);
    return *strip;
}

BYTES CodeStrip(LZWJOB *job, const std::vector<BYTES> &rows) {
    BYTES strip;
    OpenStrip(job, &strip);
    for (const BYTES &row : rows)
        CodeRow(job, &strip, row);
    return CloseStrip(job, &strip);
}

// The codes of a strip split the way a strict TIFF reader splits them: its table one entry
// behind the writer's, an entry made on reading every code but the first after a Clear (the
// final code too), its width growing when its next free code reaches 511, 1023 and 2047.
struct CODES {
    std::vector<uint16_t> codes;
    std::vector<uint32_t> widths;
    size_t nBits; // bits up to the end of EndOfInformation; 0 when there is none
};

uint32_t PeekBits(const BYTES &bytes, size_t at, uint32_t width) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < width; ++i, ++at) {
        const uint32_t bit = at / 8 < bytes.size() ? (bytes[at / 8] >> (7 - at % 8)) & 1u : 0u;
        v = v << 1 | bit;
    }
    return v;
}

CODES ReadCodes(const BYTES &strip) {
    CODES read{{}, {}, 0};
    uint32_t nFree = 258;
    bool bFirst = true;
    for (size_t at = 0; at < strip.size() * 8;) {
        const uint32_t width = nFree < 511 ? 9 : nFree < 1023 ? 10 : nFree < 2047 ? 11 : 12;
        const uint16_t code = uint16_t(PeekBits(strip, at, width));
        read.codes.push_back(code);
        read.widths.push_back(width);
        at += width;
        if (code == kEoi) {
            read.nBits = at;
            break;
        }
        if (code == kClear) {
            nFree = 258;
            bFirst = true;
        } else {
            nFree += bFirst ? 0 : 1;
            bFirst = false;
        }
    }
    return read;
}

// A strip ends with EndOfInformation, zero bits to the byte's end, and one byte more exactly
// when EndOfInformation ends a byte: floor(bits / 8) + 1 bytes.
void CheckStripEnd(const BYTES &strip, const CODES &read) {
    ASSERT_NE(read.nBits, 0u) << "no EndOfInformation";
    EXPECT_EQ(strip.size(), read.nBits / 8 + 1);
    for (size_t at = read.nBits; at < strip.size() * 8; ++at)
        ASSERT_EQ(PeekBits(strip, at, 1), 0u) << "bit " << at;
}

RAWTIFF LzwImage(uint32_t dwBytesPerRow, uint32_t dwRows, uint32_t dwRowsPerStrip,
                 uint16_t wBits) {
    RAWTIFF image;
    image.samplesPerPixel = wBits == 24 ? 3 : 1;
    image.bitsPerSample = wBits == 24 ? 8 : wBits;
    image.width = dwBytesPerRow * 8 / (image.bitsPerSample * image.samplesPerPixel);
    image.height = dwRows;
    image.rowsPerStrip = dwRowsPerStrip;
    image.compression = 5;
    image.photometric = wBits == 24 ? 2 : 1; // RGB, or grey with 0 as black
    return image;
}

class Lzw : public testing::TestWithParam<LZWLOOP> {};

INSTANTIATE_TEST_SUITE_P(Loops, Lzw, testing::Values(LZW_BRANCHING, LZW_SELECTING),
                         [](const testing::TestParamInfo<LZWLOOP> &loop) {
                             return loop.param == LZW_BRANCHING ? "Branching" : "Selecting";
                         });

struct STRIPCASE {
    const char *pszName;
    std::vector<BYTES> rows;
    std::vector<uint16_t> codes;
    BYTES bytes;
};

TEST_P(Lzw, SmallStripsGiveTheirCodesAndBytes) {
    const STRIPCASE cases[] = {
        {"one byte", {{0x41}}, {256, 65, 257}, {0x80, 0x10, 0x60, 0x20}},
        {"a pair", {{0x41, 0x41}}, {256, 65, 65, 257}, {0x80, 0x10, 0x48, 0x30, 0x10}},
        {"string carried into the next row",
         {{0x41, 0x42}, {0x41, 0x42}},
         {256, 65, 66, 258, 257},
         {0x80, 0x10, 0x48, 0x50, 0x28, 0x08}},
        {"72 bits and the extra zero byte",
         {{0x41, 0x42, 0x43, 0x44, 0x45, 0x46}},
         {256, 65, 66, 67, 68, 69, 70, 257},
         {0x80, 0x10, 0x48, 0x44, 0x32, 0x21, 0x14, 0x8D, 0x01, 0x00}},
        {"zeros",
         {BYTES(8, 0x00)},
         {256, 0, 258, 259, 258, 257},
         {0x80, 0x00, 0x20, 0x50, 0x38, 0x14, 0x04}},
        {"no rows: EndOfInformation alone", {}, {256, 257}, {0x80, 0x40, 0x40}},
        {"empty rows change nothing", {{}, {0x41}, {}}, {256, 65, 257}, {0x80, 0x10, 0x60, 0x20}},
    };
    for (const STRIPCASE &c : cases) {
        SCOPED_TRACE(c.pszName);
        auto job = BeginLzwJob(GetParam());
        const BYTES strip = CodeStrip(job.get(), c.rows);
        EXPECT_EQ(strip, c.bytes);
        const CODES read = ReadCodes(strip);
        EXPECT_EQ(read.codes, c.codes);
        CheckStripEnd(strip, read);
    }
}

TEST_P(Lzw, LibtiffReadsTheSmallStrips) {
    const std::vector<BYTES> rows = {{0x41, 0x42, 0x43}, {0x41, 0x42, 0x41}, {0x42, 0x43, 0x43}};
    auto job = BeginLzwJob(GetParam());
    RAWTIFF image = LzwImage(3, 3, 3, 8);
    image.strips.push_back(CodeStrip(job.get(), rows));
    EXPECT_EQ(DecodeRawStrips(image), rows);
}

// Bytes in which no two neighbouring pairs repeat (a de Bruijn sequence over all byte pairs),
// so every byte after the first writes one code, the byte before it, and makes one entry.
BYTES AllPairs(size_t n) {
    BYTES seq;
    for (int a = 0; a < 256 && seq.size() < n; ++a) {
        seq.push_back(uint8_t(a));
        for (int b = a + 1; b < 256; ++b) {
            seq.push_back(uint8_t(a));
            seq.push_back(uint8_t(b));
        }
    }
    seq.resize(n);
    return seq;
}

TEST_P(Lzw, WidthsGrowAfterEntries511And1023And2047AndClearFollows4094) {
    const BYTES row = AllPairs(4000);
    auto job = BeginLzwJob(GetParam());
    const BYTES strip = CodeStrip(job.get(), {row});
    const CODES read = ReadCodes(strip);
    CheckStripEnd(strip, read);

    // Clear, the bytes 0 to 3836 (entries 258 to 4094), Clear, the bytes 3837 to 3999, EOI.
    std::vector<uint16_t> expected = {kClear};
    expected.insert(expected.end(), row.begin(), row.begin() + 3837);
    expected.push_back(kClear);
    expected.insert(expected.end(), row.begin() + 3837, row.end());
    expected.push_back(kEoi);
    ASSERT_EQ(read.codes, expected);

    // Code i (i from 1 after Clear) is written as entry 257 + i is made.
    struct EDGE {
        size_t index;
        uint32_t width;
    };
    const EDGE edges[] = {
        {0, 9},     {1, 9},     {254, 9},  // written with entry 511
        {255, 10},  {766, 10},             // written with entry 1023
        {767, 11},  {1790, 11},            // written with entry 2047
        {1791, 12}, {3837, 12},            // written with entry 4094
        {3838, 12},                        // Clear
        {3839, 9},  {3840, 9},  {4001, 9}, // the fresh code space, to EOI
    };
    for (const EDGE &e : edges)
        EXPECT_EQ(read.widths[e.index], e.width) << "code " << e.index;
    EXPECT_EQ(CodeState(job.get()).wNextCode, 258 + 4000 - 3837 - 1);

    RAWTIFF image = LzwImage(4000, 1, 1, 8);
    image.strips.push_back(strip);
    EXPECT_EQ(DecodeRawStrips(image), ROWS{row});
}

// Strips closed on each side of the widths: EndOfInformation is one bit wider than the final
// code exactly where the reader's entry for that code takes its next free code to 511, 1023 or
// 2047 (the writer's next code is then 511, 1023 or 2047, one short of widening itself).
TEST_P(Lzw, EndOfInformationWidensWhereTheReadersEntryDoes) {
    const BYTES bytes = AllPairs(3000);
    for (uint16_t wNext : {510, 511, 512, 600, 1022, 1023, 1024, 2046, 2047, 2048}) {
        SCOPED_TRACE(wNext);
        auto job = BeginLzwJob(GetParam());
        BYTES strip;
        OpenStrip(job.get(), &strip);
        std::vector<BYTES> rows;
        for (size_t i = 0; CodeState(job.get()).wNextCode != wNext; ++i) {
            rows.push_back({bytes[i]});
            CodeRow(job.get(), &strip, rows.back());
        }
        const uint16_t wWidth = CodeState(job.get()).wCodeBits;
        const bool bWider = wNext == 511 || wNext == 1023 || wNext == 2047;
        const BYTES bytesOut = CloseStrip(job.get(), &strip);
        const CODES read = ReadCodes(bytesOut);
        CheckStripEnd(bytesOut, read);
        ASSERT_EQ(read.codes.size(), rows.size() + 2);
        EXPECT_EQ(read.codes[rows.size()], rows.back()[0]); // the pending byte, then EOI
        EXPECT_EQ(read.widths[rows.size()], wWidth);
        EXPECT_EQ(read.widths[rows.size() + 1], wWidth + (bWider ? 1u : 0u));

        RAWTIFF image = LzwImage(1, uint32_t(rows.size()), uint32_t(rows.size()), 8);
        image.strips.push_back(bytesOut);
        EXPECT_EQ(DecodeRawStrips(image), rows);
    }
}

TEST_P(Lzw, EveryStripStartsWithA9BitClear) {
    auto job = BeginLzwJob(GetParam());
    const BYTES first = CodeStrip(job.get(), {AllPairs(3000)});
    ASSERT_EQ(CodeState(job.get()).wCodeBits, 12);
    const BYTES second = CodeStrip(job.get(), {{0x41}});
    EXPECT_EQ(second, BYTES({0x80, 0x10, 0x60, 0x20})); // as the first strip of a job
    EXPECT_EQ(ReadCodes(first).widths.back(), 12u);
}

// Content as images hold it, one byte string per row.
BYTES MakeRow(std::mt19937 &rng, uint32_t n, uint32_t y, int kind) {
    BYTES row(n);
    std::uniform_int_distribution<int> noise(-3, 3), any(0, 255);
    for (uint32_t x = 0; x < n; ++x) {
        const double smooth = 128 + 90 * std::sin(x / 37.0 + (x % 3)) * std::cos(y / 23.0);
        switch (kind) {
        case 0: // photo-like: a smooth surface with a little noise
            row[x] = uint8_t(std::clamp(int(smooth) + noise(rng), 0, 255));
            break;
        case 1: // random
            row[x] = uint8_t(any(rng));
            break;
        case 2: // long runs, with a stray byte now and then
            row[x] = x % 5000 == 4999 ? uint8_t(y) : uint8_t(x / 12000);
            break;
        default: // 4-bit pixels of few levels, two to a byte
            row[x] = uint8_t((int(smooth) >> 4) * 0x11 ^ (any(rng) < 16 ? 0x01 : 0x00));
        }
    }
    return row;
}

// A row of red-green-blue pixels in a bitmap's order, blue-green-red.
BYTES AsBitmapRow(BYTES row) {
    for (size_t i = 0; i + 2 < row.size(); i += 3)
        std::swap(row[i], row[i + 2]);
    return row;
}

struct ROUNDCASE {
    const char *pszName;
    uint16_t wBits;         // 4, 8 or 24: how libtiff lays the bytes out
    uint32_t dwBytesPerRow; // a multiple of 3 for 24 bits
    uint32_t dwRows;
    uint32_t dwRowsPerStrip;
    int kind;
};

TEST_P(Lzw, LibtiffReadsEveryKindOfContentBack) {
    const ROUNDCASE cases[] = {
        {"grey photo, many strips", 8, 600, 40, 7, 0},
        {"grey random, one strip", 8, 999, 30, 30, 1},
        {"grey runs, one strip", 8, 40000, 6, 6, 2},
        {"4-bit levels, many strips", 4, 250, 50, 9, 3},
        {"4-bit random, one row per strip", 4, 17, 20, 1, 1},
        {"24-bit photo, rows over 32000 bytes", 24, 33000, 5, 2, 0},
        {"24-bit random, rows over 32000 bytes", 24, 36003, 3, 3, 1},
        {"24-bit runs, many strips", 24, 3 * 7001, 8, 3, 2},
        {"single column", 8, 1, 300, 300, 0},
    };
    std::mt19937 rng(4000);
    for (const ROUNDCASE &c : cases) {
        SCOPED_TRACE(c.pszName);
        RAWTIFF image = LzwImage(c.dwBytesPerRow, c.dwRows, c.dwRowsPerStrip, c.wBits);
        const uint32_t dwFlags = c.wBits == 24 ? kCoderSwapRedBlue : 0;
        auto job = BeginLzwJob(GetParam(), {image.width, c.dwBytesPerRow, c.wBits, 1, dwFlags});
        std::vector<BYTES> source;
        for (uint32_t y = 0; y < c.dwRows; y += c.dwRowsPerStrip) {
            std::vector<BYTES> rows, bitmapRows;
            for (uint32_t r = y; r < std::min(c.dwRows, y + c.dwRowsPerStrip); ++r) {
                rows.push_back(MakeRow(rng, c.dwBytesPerRow, r, c.kind));
                bitmapRows.push_back(c.wBits == 24 ? AsBitmapRow(rows.back()) : rows.back());
            }
            image.strips.push_back(CodeStrip(job.get(), bitmapRows));
            CheckStripEnd(image.strips.back(), ReadCodes(image.strips.back()));
            source.insert(source.end(), rows.begin(), rows.end());
        }
        EXPECT_EQ(DecodeRawStrips(image), source);
    }
}

// Strings carry across rows, so how a strip's bytes are cut into rows never changes the strip;
// nor where the coder's batches of codes end, which start again with each row.
TEST_P(Lzw, RowCutsDoNotChangeTheStrip) {
    std::mt19937 rng(77);
    const BYTES bytes = MakeRow(rng, 9000, 3, 0);
    auto whole = BeginLzwJob(GetParam());
    const BYTES expected = CodeStrip(whole.get(), {bytes});
    RAWTIFF image = LzwImage(9000, 1, 1, 8);
    image.strips.push_back(expected);
    ASSERT_EQ(DecodeRawStrips(image), ROWS{bytes});
    for (size_t step : {1u, 2u, 3u, 5u, 64u, 1001u, 1023u, 1024u, 1025u, 2049u}) {
        std::vector<BYTES> rows;
        for (size_t at = 0; at < bytes.size(); at += step)
            rows.emplace_back(bytes.begin() + long(at),
                              bytes.begin() + long(std::min(bytes.size(), at + step)));
        auto job = BeginLzwJob(GetParam());
        EXPECT_EQ(CodeStrip(job.get(), rows), expected) << step;
    }
}

// The filter moves between the loops at chosen rows; any order of them gives the same strip,
// through Clears, width changes and rows of one and two bytes.
TEST(LzwLoops, TakingTurnsDoesNotChangeTheStrip) {
    std::mt19937 rng(31);
    std::vector<BYTES> rows;
    for (uint32_t n : {1u, 2u, 1u, 3u, 700u, 2u, 4000u, 1u, 9000u, 2u, 5000u, 1u})
        for (int kind = 0; kind < 4; ++kind)
            rows.push_back(MakeRow(rng, n, uint32_t(rows.size()), kind));
    rows.push_back(AllPairs(20000));
    auto first = BeginLzwJob(LZW_BRANCHING);
    const BYTES expected = CodeStrip(first.get(), rows);
    for (int trial = 0; trial < 20; ++trial) {
        auto job = BeginLzwJob(LZW_BRANCHING);
        BYTES strip;
        OpenStrip(job.get(), &strip);
        for (const BYTES &row : rows) {
            ForceLzwLoop(job->coder.get(), rng() % 2 ? LZW_SELECTING : LZW_BRANCHING);
            CodeRow(job.get(), &strip, row);
        }
        EXPECT_EQ(CloseStrip(job.get(), &strip), expected) << "trial " << trial;
    }
}

// Rows that the coder chooses its loop by, 4096 bytes each: kind 0 one byte throughout, 1 random
// bytes, 2 a dither of eight neighbouring levels, 3 a ramp in steps of 128 bytes, 4 noise of 32
// levels.
BYTES MakeChoiceRow(std::mt19937 &rng, int kind) {
    BYTES row(4096);
    for (size_t x = 0; x < row.size(); ++x) {
        const uint32_t r = rng();
        const uint8_t abByte[] = {0x5A, uint8_t(r), uint8_t(100 + r % 8), uint8_t(x / 128),
                                  uint8_t(r % 32)};
        row[x] = abByte[kind];
    }
    return row;
}

// Left to choose its loop after each row, the coder gives the strip that either fixed loop
// gives, and libtiff reads it back, while rows of unlike content move it from loop to loop.
TEST(LzwLoops, ChoosingTheLoopDoesNotChangeTheStrip) {
    std::mt19937 rng(11);
    std::vector<BYTES> rows;
    for (int kind : {2, 1, 2, 3, 2, 4, 2, 0, 2, 2, 1})
        rows.push_back(MakeChoiceRow(rng, kind));
    const CODERSHAPE shape = {4096, 4096, 8};
    auto job = OpenLzwJob(shape);
    BYTES strip;
    OpenStrip(job.get(), &strip);
    std::vector<LZWLOOP> loops;
    for (const BYTES &row : rows) {
        CodeRow(job.get(), &strip, row);
        loops.push_back(ReadLzwLoop(job->coder.get()));
    }
    CloseStrip(job.get(), &strip);
    // Else the rows no longer test the moves between the loops.
    ASSERT_NE(std::count(loops.begin(), loops.end(), LZW_SELECTING), 0);
    ASSERT_NE(std::count(loops.begin(), loops.end(), LZW_BRANCHING), 0);
    for (LZWLOOP wLoop : {LZW_BRANCHING, LZW_SELECTING}) {
        auto fixed = BeginLzwJob(wLoop, shape);
        EXPECT_EQ(CodeStrip(fixed.get(), rows), strip) << wLoop;
    }
    RAWTIFF image = LzwImage(4096, uint32_t(rows.size()), uint32_t(rows.size()), 8);
    image.strips.push_back(strip);
    EXPECT_EQ(DecodeRawStrips(image), rows);
}

// The worst rows stay within the bound: every byte a code at 12 bits, across Clears.
TEST_P(Lzw, BoundCoversTheWorstRows) {
    auto job = BeginLzwJob(GetParam());
    BYTES strip;
    OpenStrip(job.get(), &strip);
    const BYTES bytes = AllPairs(65536);
    size_t at = 0;
    for (size_t n : {1u, 2u, 7u, 3837u, 3838u, 9000u, 40000u}) {
        CodeRow(job.get(), &strip, BYTES(bytes.begin() + long(at), bytes.begin() + long(at + n)));
        at += n;
    }
    const BYTES out = CloseStrip(job.get(), &strip);
    CheckStripEnd(out, ReadCodes(out));
}

// Pages of random rows, one row per strip, at widths where many strips end with the writer's
// next code at 511, 1023 or 2047: every strip of the file passes the strict reader, some of them
// with a wider EndOfInformation, and libtiff shows the page.
TEST(LzwPages, EveryStripOfAPagePassesTheStrictReader) {
    BindTestHost();
    const uint16_t hOptions = MakeOptions({{"COMPRESS", "ON"}, {"TIFF_ROWSPERSTRIP", "1"}});
    for (int32_t nWidth : {256, 771, 1815}) {
        SCOPED_TRACE(nWidth);
        const TESTIMAGE img = MakeImage(nWidth, 250, 8, [](int32_t x, int32_t y) {
            uint64_t v = (uint64_t(y) << 16 | uint64_t(x)) * 0x9E3779B97F4A7C15u;
            v = (v ^ v >> 31) * 0xBF58476D1CE4E5B9u;
            return uint32_t(v >> 56);
        });
        const std::string path = TempPath("strict.tif");
        ASSERT_EQ(WriteImage(path, img, hOptions), 1);
        PAGEVIEW page;
        ASSERT_TRUE(ReadPage(path, 0, &page));
        EXPECT_TRUE(PageShowsImage(page, img));
        const BYTES file = ReadFileBytes(path);
        int nWider = 0;
        for (uint32_t i = 0; i < page.dwStrips; ++i) {
            const BYTES strip(file.begin() + long(page.aqwStripOffsets[i]),
                              file.begin() + long(page.aqwStripOffsets[i] + page.aqwStripBytes[i]));
            const CODES read = ReadCodes(strip);
            CheckStripEnd(strip, read);
            ASSERT_GE(read.widths.size(), 2u);
            nWider += read.widths.back() > read.widths[read.widths.size() - 2] ? 1 : 0;
        }
        EXPECT_GT(nWider, 0);
    }
}

// The unload hook frees the dictionaries that jobs leave for the next coders, and a job after
// it, with fresh ones, writes the same file as before.
TEST(LzwPool, UnloadFreesTheKeptDictionaries) {
    BindTestHost();
    const uint16_t hOptions = MakeOptions({{"COMPRESS", "ON"}, {"TIFF_ROWSPERSTRIP", "16"}});
    const TESTIMAGE img = MakeImage(700, 90, 8, [](int32_t x, int32_t y) {
        return uint32_t((x * 31 + y * 17 + (x * y) % 11) * 0x010101);
    });
    const std::string before = TempPath("pool_before.tif"), path = TempPath("pool_after.tif");
    ASSERT_EQ(WriteImage(before, img, hOptions), 1);
    EXPECT_GT(CountSpareLzwDicts(), 0u);
    WEP(0);
    EXPECT_EQ(CountSpareLzwDicts(), 0u);
    ASSERT_EQ(WriteImage(path, img, hOptions), 1);
    EXPECT_EQ(ReadFileBytes(path), ReadFileBytes(before));
    PAGEVIEW page;
    ASSERT_TRUE(ReadPage(path, 0, &page));
    EXPECT_TRUE(PageShowsImage(page, img));
    EXPECT_GT(CountSpareLzwDicts(), 0u);
}

} // namespace
