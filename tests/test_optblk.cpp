// The option-block routines: block layout and sizes, lookups, replacing and removing entries,
// growth, the formatting limits, and blocks that must be refused and left alone.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "platform/memory.h"
#include "vavevar.h"

namespace {

// An option block freed at the end of the test; h follows the handle that OptBlkSet returns.
struct OwnedBlock {
    // OptBlkFree in the destructor gets whatever handle is here last, so a test that sets an entry
    // stores the returned handle back.
    uint16_t h;
    explicit OwnedBlock(const char *lpszText = nullptr) {
        // OptBlkCreate upper-cases its argument in place, so a literal is copied into a writable
        // string first. A null pointer is passed on as null and gives the empty block of 58 bytes.
        std::string sText = lpszText == nullptr ? "" : lpszText;
        h = OptBlkCreate(lpszText == nullptr ? nullptr : sText.data());
    }
    ~OwnedBlock() { OptBlkFree(h); }
    // Copying is disabled because two owners would each free the same handle.
    OwnedBlock(const OwnedBlock &) = delete;
    OwnedBlock &operator=(const OwnedBlock &) = delete;
};

// The block as its bytes say: allocated size, header fields and text.
struct BlockView {
    uint32_t dwSize;
    int16_t wCapacity;
    int16_t wLength;
    std::string sText;
};

// Reads the header byte by byte instead of through OPTIONBLOCK, so the tests pin the stored layout
// itself: magic at 0, little-endian capacity at 3 and length at 5, text from 7. The text is taken
// up to its NUL, independently of the length field, so the two can be compared with separate
// expectations.
BlockView ViewBlock(uint16_t h) {
    const auto *lpb = static_cast<const uint8_t *>(MemLock(h, MEM_OPTIONS));
    // EXPECT with an early return, because ASSERT macros work only in functions returning void.
    EXPECT_NE(lpb, nullptr);
    if (lpb == nullptr)
        return {};
    EXPECT_EQ(std::memcmp(lpb, "VAV", 3), 0);
    BlockView view{MemSize(h), static_cast<int16_t>(lpb[3] | lpb[4] << 8),
                   static_cast<int16_t>(lpb[5] | lpb[6] << 8),
                   reinterpret_cast<const char *>(lpb + 7)};
    return view;
}

// Every byte of the block, to show that a refused call changed nothing.
std::vector<uint8_t> BlockBytes(uint16_t h) {
    // MEM_ANY lets this copy blocks of other kinds too, which OtherHandlesAreRefused needs for its
    // MEM_DATA block.
    const auto *lpb = static_cast<const uint8_t *>(MemLock(h, MEM_ANY));
    std::vector<uint8_t> bytes(lpb, lpb + MemSize(h));
    return bytes;
}

// Looks a key up and checks the result code itself, so callers expecting an absent key (code 1)
// can ignore the returned string. Code 0 means found.
std::string Get(uint16_t h, const char *lpszKey, int16_t nExpected = 0) {
    char szValue[256];
    // The filler shows whether a failed lookup wrote to the buffer: the first byte must still be
    // '#' afterwards.
    std::memset(szValue, '#', sizeof szValue);
    EXPECT_EQ(OptBlkGet(h, lpszKey, szValue), nExpected) << lpszKey;
    if (nExpected != 0) {
        EXPECT_EQ(szValue[0], '#') << "buffer touched for absent " << lpszKey;
        return {};
    }
    return szValue;
}

// Gives the form in which the block stores text, for comparing values that a test passed in lower
// case. It changes only a to z and does not depend on the locale.
std::string UpperAscii(std::string s) {
    for (char &ch : s)
        ch = ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch;
    return s;
}

// A test name from a case's description.
template <typename T> std::string CaseName(const testing::TestParamInfo<T> &info) {
    // GoogleTest does not accept spaces or punctuation in parameter names, so each such character
    // becomes an underscore: "need + 50" turns into "need___50". Descriptions within one table
    // must stay distinct after this replacement.
    std::string s = info.param.lpszName;
    for (char &ch : s)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return s;
}

struct SetStep {
    const char *lpszKey;
    const char *lpszValue; // null removes
};

struct LayoutCase {
    const char *lpszName;
    const char *lpszText; // for OptBlkCreate; null for an empty block
    std::vector<SetStep> steps;
    // The allocated size is the capacity plus 10 in each case, for example 58 = 48 + 10.
    uint32_t dwSize;
    int16_t wCapacity;
    int16_t wLength;
    const char *lpszResult;
};

// A created block has room for header, text and NUL: "\rA = 1" takes 7 + 6 + 1 = 14 bytes, hence
// capacity 4. Growth adds the new entry, one byte and 50: "\rKEY4 = VALUE4" has 14 characters, so
// 48 + 15 + 50 = 113. Adding "\rB = 2" to the created text gives 4 + 7 + 50 = 61. In the case
// without a leading return, the 11 characters give capacity 9, and setting A gives 9 + 7 + 50 =
// 66.
const LayoutCase kLayoutCases[] = {
    {"empty block", nullptr, {}, 58, 48, 0, ""},
    {"first entry", nullptr, {{"compress", "on"}}, 58, 48, 14, "\rCOMPRESS = ON"},
    {"replacing moves the entry to the end",
     nullptr,
     {{"A", "1"}, {"B", "2"}, {"A", "3"}},
     58,
     48,
     12,
     "\rB = 2\rA = 3"},
    {"removing the last entry",
     nullptr,
     {{"A", "1"}, {"B", "2"}, {"B", nullptr}},
     58,
     48,
     6,
     "\rA = 1"},
    {"removing the only entry",
     nullptr,
     {{"A", "1"}, {"B", "2"}, {"B", nullptr}, {"A", nullptr}},
     58,
     48,
     0,
     ""},
    {"removing the first entry",
     nullptr,
     {{"A", "1"}, {"B", "2"}, {"a", nullptr}},
     58,
     48,
     6,
     "\rB = 2"},
    {"removing an absent key", nullptr, {{"A", "1"}, {"C", nullptr}}, 58, 48, 6, "\rA = 1"},
    {"three entries fit",
     nullptr,
     {{"KEY1", "VALUE1"}, {"KEY2", "VALUE2"}, {"KEY3", "VALUE3"}},
     58,
     48,
     42,
     "\rKEY1 = VALUE1\rKEY2 = VALUE2\rKEY3 = VALUE3"},
    {"the fourth grows the block by need + 50",
     nullptr,
     {{"KEY1", "VALUE1"}, {"KEY2", "VALUE2"}, {"KEY3", "VALUE3"}, {"KEY4", "VALUE4"}},
     123,
     113,
     56,
     "\rKEY1 = VALUE1\rKEY2 = VALUE2\rKEY3 = VALUE3\rKEY4 = VALUE4"},
    {"a created text has exactly its room", "\rA = 1", {}, 14, 4, 6, "\rA = 1"},
    {"created text grows on the first set", "\rA = 1", {{"B", "2"}}, 71, 61, 12, "\rA = 1\rB = 2"},
    {"created text is upper-cased", "\rfill = lsb2msb", {}, 23, 13, 15, "\rFILL = LSB2MSB"},
    {"created text without a leading return",
     "A = 1\rB = 2",
     {{"A", "3"}},
     76,
     66,
     12,
     "\rB = 2\rA = 3"},
    {"replacing a shorter entry needs no growth", "\rA = 12345", {{"A", "1"}}, 18, 8, 6, "\rA = 1"},
};

class OptBlkLayout : public testing::TestWithParam<LayoutCase> {};

TEST_P(OptBlkLayout, SizesLengthsAndText) {
    const LayoutCase &c = GetParam();
    OwnedBlock block(c.lpszText);
    ASSERT_NE(block.h, 0);
    for (const SetStep &step : c.steps) {
        // The steps run in order on one block, each starting from the handle that the step before
        // returned.
        block.h = OptBlkSet(block.h, step.lpszKey, step.lpszValue);
        ASSERT_NE(block.h, 0) << step.lpszKey;
    }
    BlockView view = ViewBlock(block.h);
    EXPECT_EQ(view.dwSize, c.dwSize);
    EXPECT_EQ(view.wCapacity, c.wCapacity);
    EXPECT_EQ(view.wLength, c.wLength);
    EXPECT_EQ(view.sText, c.lpszResult);
}

INSTANTIATE_TEST_SUITE_P(Examples, OptBlkLayout, testing::ValuesIn(kLayoutCases),
                         CaseName<LayoutCase>);

TEST(OptBlk, CreateUpperCasesTheCallersText) {
    char szText[] = "\rtiff_xres = 300";
    OwnedBlock block;
    block.h = OptBlkCreate(szText);
    EXPECT_STREQ(szText, "\rTIFF_XRES = 300");
}

struct GetCase {
    const char *lpszKey;
    int16_t nResult;
    const char *lpszValue;
};

TEST(OptBlk, GetReturnsValuesUpToTheNextEntry) {
    // A created text, so that the entries' shapes can be chosen freely: a value before another
    // entry, an empty one, an entry cut off after its equals sign, and the last entry.
    OwnedBlock block("\rA = 1\rempty = \rcut =\rLAST = tail end");
    // "LAS" guards against a prefix of LAST matching, and the empty key must match no entry.
    // Absent keys list an empty value because Get returns an empty string for them.
    const GetCase kCases[] = {
        {"A", 0, "1"},           {"a", 0, "1"}, {"EMPTY", 0, ""}, {"Cut", 0, ""},
        {"LAST", 0, "TAIL END"}, {"B", 1, ""},  {"LAS", 1, ""},   {"", 1, ""},
    };
    for (const GetCase &c : kCases)
        EXPECT_EQ(Get(block.h, c.lpszKey, c.nResult), c.lpszValue) << c.lpszKey;
}

TEST(OptBlk, EmptyBlockHasNoKey) {
    OwnedBlock block;
    Get(block.h, "COMPRESS", 1);
}

// COMPRESS ends TIFF_COMPRESS and stands inside a value: neither may be taken for its entry.
TEST(OptBlk, KeysMatchOnlyAtTheStartOfAnEntry) {
    OwnedBlock block;
    block.h = OptBlkSet(block.h, "TIFF_COMPRESS", "GROUP4");
    block.h = OptBlkSet(block.h, "NOTE", "COMPRESS = ON");
    Get(block.h, "COMPRESS", 1);
    // Removing an absent key still returns the handle; the text below must keep both lookalikes.
    block.h = OptBlkSet(block.h, "COMPRESS", nullptr);
    EXPECT_EQ(ViewBlock(block.h).sText, "\rTIFF_COMPRESS = GROUP4\rNOTE = COMPRESS = ON");

    // The two entries already take 23 + 21 = 44 characters, so this one of 14 also makes the
    // 58-byte block grow. The next call then replaces it in the grown block.
    block.h = OptBlkSet(block.h, "compress", "on");
    block.h = OptBlkSet(block.h, "COMPRESS", "off");
    EXPECT_EQ(Get(block.h, "COMPRESS"), "OFF");
    EXPECT_EQ(Get(block.h, "TIFF_COMPRESS"), "GROUP4");
    EXPECT_EQ(Get(block.h, "NOTE"), "COMPRESS = ON");
    EXPECT_EQ(ViewBlock(block.h).sText,
              "\rTIFF_COMPRESS = GROUP4\rNOTE = COMPRESS = ON\rCOMPRESS = OFF");
}

// A created text may name a key twice, in any case: setting the key leaves only the value set,
// and removing it leaves none, and the other entries as they were.
TEST(OptBlk, SetAndRemoveReachEveryEntryOfAKey) {
    const std::pair<const char *, const char *> cases[] = {
        {"\rCOMPRESS = OFF\rCOMPRESS = ON", ""},
        {"\rcompress = OFF\rnote = 1\rCompress = ON", "\rNOTE = 1"},
    };
    for (const auto &[lpszText, lpszLeft] : cases) {
        SCOPED_TRACE(lpszText);
        OwnedBlock block(lpszText);
        // The new entry goes to the end, so an old duplicate left behind would stand ahead of it.
        block.h = OptBlkSet(block.h, "COMPRESS", "LZW");
        EXPECT_EQ(Get(block.h, "COMPRESS"), "LZW");
        block.h = OptBlkSet(block.h, "compress", nullptr);
        Get(block.h, "COMPRESS", 1);
        EXPECT_EQ(ViewBlock(block.h).sText, lpszLeft);
    }
}

struct LimitCase {
    const char *lpszName;
    std::string sKey;
    std::string sValue;
    bool bRemove; // set with a null value
    bool bAccepted;
};

// Key and value together may have 195 characters (100 + 95 passes, 100 + 96 does not), while a
// removal, which stores no entry, takes a key of up to 197. An equals sign in a key or a carriage
// return in either part would change how the text splits: "1\rB = 2" would read back as a second
// entry B. An equals sign in a value does no harm, since the key ends at the first one.
const LimitCase kLimitCases[] = {
    {"entry of 195", std::string(100, 'K'), std::string(95, 'x'), false, true},
    {"entry of 196", std::string(100, 'K'), std::string(96, 'x'), false, false},
    {"key of 195 with empty value", std::string(195, 'K'), "", false, true},
    {"key of 196 with empty value", std::string(196, 'K'), "", false, false},
    {"removal with key of 197", std::string(197, 'K'), "", true, true},
    {"removal with key of 198", std::string(198, 'K'), "", true, false},
    {"key with equals sign", "A=B", "1", false, false},
    {"key with carriage return", "A\rB", "1", false, false},
    {"value with carriage return", "A", "1\rB = 2", false, false},
    {"value with equals sign", "A", "B = 2", false, true},
};

class OptBlkLimits : public testing::TestWithParam<LimitCase> {};

TEST_P(OptBlkLimits, LongOrAmbiguousEntriesAreRefusedWithTheBlockUnchanged) {
    const LimitCase &c = GetParam();
    OwnedBlock block("\rZ = 9");
    std::vector<uint8_t> before = BlockBytes(block.h);
    // The result is kept apart from block.h because a refusal returns 0, and the old handle is
    // still needed to compare the bytes and free the block.
    uint16_t hResult = OptBlkSet(block.h, c.sKey.c_str(), c.bRemove ? nullptr : c.sValue.c_str());
    if (!c.bAccepted) {
        EXPECT_EQ(hResult, 0);
        EXPECT_EQ(BlockBytes(block.h), before);
        return;
    }
    // The handle stays the same even when the 14-byte block has to grow for a long entry, and also
    // when the key to remove is absent.
    ASSERT_EQ(hResult, block.h);
    if (!c.bRemove) {
        EXPECT_EQ(Get(block.h, c.sKey.c_str()), UpperAscii(c.sValue));
    }
    EXPECT_EQ(Get(block.h, "Z"), "9");
}

INSTANTIATE_TEST_SUITE_P(Limits, OptBlkLimits, testing::ValuesIn(kLimitCases), CaseName<LimitCase>);

TEST(OptBlk, GetRefusesKeysBeyondTheLimit) {
    OwnedBlock block;
    // One character more than the longest key that a removal accepts; the lookup reports it as
    // absent, not with a code of its own.
    Get(block.h, std::string(198, 'K').c_str(), 1);
    Get(block.h, "A=B", 1);
}

// Only a created text can hold a value longer than any entry that the routines store; it reads
// as absent so that a buffer of 196 bytes always suffices.
TEST(OptBlk, OverlongCreatedValueReadsAsAbsent) {
    // The overlong entry stands first, so finding SHORT also shows that the lookup gets past it.
    // SHORT's 195 characters and the NUL fill exactly 196 bytes.
    std::string sText = "\rLONG = " + std::string(196, 'V') + "\rSHORT = " + std::string(195, 'V');
    OwnedBlock block(sText.c_str());
    Get(block.h, "LONG", 1);
    EXPECT_EQ(Get(block.h, "SHORT"), std::string(195, 'V'));
}

TEST(OptBlk, GrowthBeyondTheCapacityFieldFailsWithTheBlockUnchanged) {
    OwnedBlock block;
    std::string sValue(190, 'V');
    // An entry has at least 196 characters, so a signed 16-bit capacity, at most 32767, runs out
    // long before 1000 rounds.
    for (int i = 0; i < 1000; ++i) {
        std::string sKey = "K" + std::to_string(i);
        std::vector<uint8_t> before = BlockBytes(block.h);
        uint16_t hResult = OptBlkSet(block.h, sKey.c_str(), sValue.c_str());
        BlockView view = ViewBlock(block.h);
        ASSERT_EQ(view.dwSize, static_cast<uint32_t>(view.wCapacity) + 10);
        if (hResult == 0) {
            // K0 to K99 take only 10 * 196 + 90 * 197 = 19690 characters, so a refusal this early
            // would come well before the field's limit.
            EXPECT_GT(i, 100);
            EXPECT_EQ(BlockBytes(block.h), before);
            EXPECT_EQ(Get(block.h, "K0"), sValue);
            Get(block.h, sKey.c_str(), 1);
            return;
        }
        ASSERT_EQ(hResult, block.h);
        // After a successful set the block holds the 7-byte header, the text, its NUL and at least
        // four spare bytes. The layout case that shrinks "\rA = 12345" meets this exactly: 7 + 6 +
        // 1 + 4 = 18.
        ASSERT_GE(view.dwSize, 7u + static_cast<uint32_t>(view.wLength) + 1 + 4);
    }
    FAIL() << "the block grew past what its 16-bit capacity can describe";
}

// Blocks whose bytes no longer describe an option block: each is refused and left alone.
using Corruption = void (*)(uint8_t *lpb);

struct RefusedCase {
    const char *lpszName;
    Corruption lpfnCorrupt;
};

// Each change is made to the block for "\rA = 1", with size 14, capacity 4 and length 6. A length
// of 200 passes its end, 0x80 in the high byte makes the length negative, and capacity 100 would
// mean 110 bytes. With length 3, the byte at that place in the text is the equals sign, not the
// NUL.
const RefusedCase kRefusedCases[] = {
    {"magic missing", [](uint8_t *lpb) { lpb[0] = 'X'; }},
    {"length beyond the block", [](uint8_t *lpb) { lpb[5] = 200; }},
    {"negative length", [](uint8_t *lpb) { lpb[6] = 0x80; }},
    {"capacity not the size", [](uint8_t *lpb) { lpb[3] = 100; }},
    {"text not ended at its length", [](uint8_t *lpb) { lpb[5] = 3; }},
};

class OptBlkRefused : public testing::TestWithParam<RefusedCase> {};

TEST_P(OptBlkRefused, NeitherReadNorChanged) {
    OwnedBlock block("\rA = 1");
    GetParam().lpfnCorrupt(static_cast<uint8_t *>(MemLock(block.h, MEM_OPTIONS)));
    // Taken after the corruption, so the comparison covers only what the option-block calls do.
    std::vector<uint8_t> before = BlockBytes(block.h);
    Get(block.h, "A", 1);
    EXPECT_EQ(OptBlkSet(block.h, "B", "2"), 0);
    EXPECT_EQ(OptBlkSet(block.h, "A", nullptr), 0);
    EXPECT_EQ(BlockBytes(block.h), before);
}

INSTANTIATE_TEST_SUITE_P(Corrupt, OptBlkRefused, testing::ValuesIn(kRefusedCases),
                         CaseName<RefusedCase>);

// A handle of another kind of block is never read, changed or freed as an option block.
TEST(OptBlk, OtherHandlesAreRefused) {
    uint16_t hData = MemAlloc(58, MEM_DATA);
    // These bytes are a valid header for an empty option block of this size: capacity 0x30 = 48
    // and length 0. Only the kind of the handle is wrong.
    std::memcpy(MemLock(hData, MEM_DATA), "VAV\x30\x00\x00\x00", 7);
    std::vector<uint8_t> before = BlockBytes(hData);
    Get(hData, "A", 1);
    EXPECT_EQ(OptBlkSet(hData, "A", "1"), 0);
    // OptBlkFree returns the handle when it refuses and 0 when it has freed the block, so the test
    // must release this one with MemFree.
    EXPECT_EQ(OptBlkFree(hData), hData);
    EXPECT_TRUE(MemIsLive(hData, MEM_DATA));
    EXPECT_EQ(BlockBytes(hData), before);
    MemFree(hData);

    Get(0, "A", 1);
    EXPECT_EQ(OptBlkSet(0, "A", "1"), 0);
}

TEST(OptBlk, FreeReleasesTheBlock) {
    uint16_t h = OptBlkCreate(nullptr);
    ASSERT_NE(h, 0);
    EXPECT_EQ(OptBlkFree(h), 0);
    EXPECT_FALSE(MemIsLive(h, MEM_ANY));
    // The handle is no longer live, so a second free is refused and gives it back.
    EXPECT_EQ(OptBlkFree(h), h);
}

TEST(OptBlk, NullKeyChangesNothing) {
    OwnedBlock block("\rA = 1");
    std::vector<uint8_t> before = BlockBytes(block.h);
    // Unlike a refused entry, a null key returns the handle and not 0.
    EXPECT_EQ(OptBlkSet(block.h, nullptr, "2"), block.h);
    EXPECT_EQ(BlockBytes(block.h), before);
}

// The two routines that work on a locked block refuse what they cannot do safely.
TEST(OptBlk, DeleteAndAppendOnALockedBlock) {
    OwnedBlock block;
    auto *lpBlock = static_cast<OPTIONBLOCK *>(MemLock(block.h, MEM_OPTIONS));
    // Here 0 means done and 1 refused, unlike OptBlkSet, which returns a handle or 0. Both entries
    // fit the empty block's 48 bytes of capacity, 20 + 14 characters.
    EXPECT_EQ(OptBlkAppend(lpBlock, "tiff_compress", "lzw"), 0);
    EXPECT_EQ(OptBlkAppend(lpBlock, "compress", "on"), 0);
    EXPECT_EQ(OptBlkAppend(lpBlock, std::string(196, 'K').c_str(), ""), 1);
    EXPECT_EQ(OptBlkDelete(lpBlock, "COMPRESS"), 0);
    EXPECT_EQ(OptBlkDelete(lpBlock, std::string(198, 'K').c_str()), 1);
    EXPECT_EQ(std::string(lpBlock->szText), "\rTIFF_COMPRESS = LZW");
    // The braces pass a copy, since EXPECT_EQ takes references and this field lies at the odd
    // offset 5.
    EXPECT_EQ(int16_t{lpBlock->wLength}, 20);
    lpBlock->szMagic[0] = 'X';
    EXPECT_EQ(OptBlkAppend(lpBlock, "A", "1"), 1);
    EXPECT_EQ(OptBlkDelete(lpBlock, "TIFF_COMPRESS"), 1);
    EXPECT_EQ(int16_t{lpBlock->wLength}, 20);
    // The magic is put back before the destructor hands the block to OptBlkFree.
    lpBlock->szMagic[0] = 'V';
}

} // namespace
