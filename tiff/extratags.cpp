// The extra tags of a page: the fixed list of tags that a host may give a job, with the one type
// and the counts that each takes and the rule that its values follow, the checks, their entry
// into the job's directory, and the queries of vavevar.h that read the list.
#include "tiff/extratags.h"

#include <cstring>
#include <iterator>

#include "codecs/schemes.h"
#include "tiff/directory.h"

namespace {

// What a tag's values must be beyond their type and count.
enum VALUERULE : uint8_t {
    RULE_TEXT,        // one text of 7-bit characters, its NUL last
    RULE_DATETIME,    // a text "YYYY:MM:DD HH:MM:SS" of a real date and time
    RULE_ANY,         // any bytes
    RULE_SUBFILE,     // 0, or the page bit alone: the page is no reduced image and no mask
    RULE_ORIENTATION, // 1 to 8
    RULE_PAGENUMBER,  // a page from 0, and a total of 0 (unknown) or more than the page
    RULE_PROFILE,     // an ICC profile of the page's colours
};

struct EXTRATAG {
    vavevar_tag info;
    VALUERULE nRule;
};

constexpr uint32_t kText = VAVEVAR_TAG_MAX_TEXT;
constexpr uint32_t kBlob = VAVEVAR_TAG_MAX_BLOB;
// An ICC profile's header is 128 bytes, and its tag count follows.
constexpr uint32_t kProfileHeader = 132;

// In ascending tag order. A text holds one character at least besides its NUL.
constexpr EXTRATAG kExtraTags[] = {
    {{TAG_NEWSUBFILETYPE, TYPE_LONG, 1, 1, "NewSubfileType"}, RULE_SUBFILE},
    {{269, TYPE_ASCII, 2, kText, "DocumentName"}, RULE_TEXT},
    {{270, TYPE_ASCII, 2, kText, "ImageDescription"}, RULE_TEXT},
    {{271, TYPE_ASCII, 2, kText, "Make"}, RULE_TEXT},
    {{272, TYPE_ASCII, 2, kText, "Model"}, RULE_TEXT},
    {{274, TYPE_SHORT, 1, 1, "Orientation"}, RULE_ORIENTATION},
    {{285, TYPE_ASCII, 2, kText, "PageName"}, RULE_TEXT},
    {{297, TYPE_SHORT, 2, 2, "PageNumber"}, RULE_PAGENUMBER},
    {{306, TYPE_ASCII, 20, 20, "DateTime"}, RULE_DATETIME},
    {{315, TYPE_ASCII, 2, kText, "Artist"}, RULE_TEXT},
    {{700, TYPE_BYTE, 1, kBlob, "XMP"}, RULE_ANY},
    {{33432, TYPE_ASCII, 2, kText, "Copyright"}, RULE_TEXT},
    {{34675, TYPE_UNDEFINED, kProfileHeader, kBlob, "ICCProfile"}, RULE_PROFILE},
};

constexpr RESULTTEXT kResultTexts[] = {
    {VAVEVAR_TAG_SET, "set"},
    {VAVEVAR_TAG_NO_JOB, "the handle names no open job"},
    {VAVEVAR_TAG_UNKNOWN, "not a tag that a page takes"},
    {VAVEVAR_TAG_BAD_TYPE, "not the type that the tag takes"},
    {VAVEVAR_TAG_BAD_COUNT, "not a count that the tag takes"},
    {VAVEVAR_TAG_BAD_VALUE, "not a value that the tag takes"},
    {VAVEVAR_TAG_NO_MEMORY, "no memory for the value"},
};

const EXTRATAG *FindExtraTag(uint16_t wTag) {
    for (const EXTRATAG &tag : kExtraTags)
        if (tag.info.tag == wTag)
            return &tag;
    return nullptr;
}

bool IsText(const uint8_t *lpText, uint32_t dwCount) {
    for (uint32_t i = 0; i + 1 < dwCount; ++i)
        if (lpText[i] == 0 || lpText[i] >= 0x80)
            return false;
    return lpText[dwCount - 1] == 0;
}

// The decimal number of the n digits at p.
int32_t Digits(const uint8_t *p, int n) {
    int32_t v = 0;
    for (int i = 0; i < n; ++i)
        v = v * 10 + (p[i] - '0');
    return v;
}

int32_t DaysIn(int32_t nYear, int32_t nMonth) {
    static constexpr int32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool bLeap = (nYear % 4 == 0 && nYear % 100 != 0) || nYear % 400 == 0;
    return kDays[nMonth - 1] + (nMonth == 2 && bLeap ? 1 : 0);
}

// "YYYY:MM:DD HH:MM:SS", its NUL already checked as the text's.
bool IsDateTime(const uint8_t *p) {
    static constexpr char kForm[] = "0000:00:00 00:00:00"; // 0: a digit
    for (size_t i = 0; i < sizeof kForm - 1; ++i) {
        const bool bDigit = p[i] >= '0' && p[i] <= '9';
        if (kForm[i] == '0' ? !bDigit : p[i] != kForm[i])
            return false;
    }
    const int32_t nYear = Digits(p, 4), nMonth = Digits(p + 5, 2), nDay = Digits(p + 8, 2);
    return nMonth >= 1 && nMonth <= 12 && nDay >= 1 && nDay <= DaysIn(nYear, nMonth) &&
           Digits(p + 11, 2) <= 23 && Digits(p + 14, 2) <= 59 && Digits(p + 17, 2) <= 59;
}

uint32_t BigEndianLong(const uint8_t *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// An ICC profile whose header gives its own size as the count and its signature, of grey or RGB
// colours; for a job, of the page's: grey for bilevel and grey pages, RGB for palette and colour
// ones.
bool IsProfileFor(const uint8_t *lpProfile, uint32_t dwCount, const TIFFSTATE *state) {
    if (BigEndianLong(lpProfile) != dwCount || std::memcmp(lpProfile + 36, "acsp", 4) != 0)
        return false;
    const bool bGreyProfile = std::memcmp(lpProfile + 16, "GRAY", 4) == 0;
    if (!bGreyProfile && std::memcmp(lpProfile + 16, "RGB ", 4) != 0)
        return false;
    const bool bGreyPage = state != nullptr && (state->wPhotometric == PHOTO_WHITEISZERO ||
                                                state->wPhotometric == PHOTO_BLACKISZERO);
    return state == nullptr || bGreyProfile == bGreyPage;
}

// Value i of SHORT or LONG values in the host's order, which need not be aligned.
template <typename T> T ValueAt(const void *lpValues, uint32_t i) {
    T v;
    std::memcpy(&v, static_cast<const uint8_t *>(lpValues) + sizeof(T) * i, sizeof(T));
    return v;
}

bool IsValue(const EXTRATAG &tag, const void *lpValues, uint32_t dwCount, const TIFFSTATE *state) {
    const auto *lpBytes = static_cast<const uint8_t *>(lpValues);
    switch (tag.nRule) {
    case RULE_TEXT:
        return IsText(lpBytes, dwCount);
    case RULE_DATETIME:
        return IsText(lpBytes, dwCount) && IsDateTime(lpBytes);
    case RULE_SUBFILE:
        return ValueAt<uint32_t>(lpValues, 0) == 0 ||
               ValueAt<uint32_t>(lpValues, 0) == VAVEVAR_SUBFILE_PAGE;
    case RULE_ORIENTATION:
        return ValueAt<uint16_t>(lpValues, 0) >= 1 && ValueAt<uint16_t>(lpValues, 0) <= 8;
    case RULE_PAGENUMBER:
        return ValueAt<uint16_t>(lpValues, 1) == 0 ||
               ValueAt<uint16_t>(lpValues, 0) < ValueAt<uint16_t>(lpValues, 1);
    case RULE_PROFILE:
        return IsProfileFor(lpBytes, dwCount, state);
    default:
        return true;
    }
}

} // namespace

int16_t SetExtraTag(TIFFSTATE *state, uint16_t wTag, uint16_t wType, uint32_t dwCount,
                    const void *lpValues) {
    const EXTRATAG *lpTag = FindExtraTag(wTag);
    if (lpTag == nullptr)
        return VAVEVAR_TAG_UNKNOWN;
    if (wType != lpTag->info.type)
        return VAVEVAR_TAG_BAD_TYPE;
    if (dwCount < lpTag->info.min_count || dwCount > lpTag->info.max_count)
        return VAVEVAR_TAG_BAD_COUNT;
    if (lpValues == nullptr || !IsValue(*lpTag, lpValues, dwCount, state))
        return VAVEVAR_TAG_BAD_VALUE;
    if (state == nullptr)
        return VAVEVAR_TAG_SET;
    // NewSubfileType is among the filter's own entries: only its value changes.
    const int16_t nDone = lpTag->nRule == RULE_SUBFILE
                              ? SetTagValue(state, wTag, ValueAt<uint32_t>(lpValues, 0))
                              : ReplaceArrayTag(state, wTag, wType, dwCount, lpValues);
    return nDone == 0 ? VAVEVAR_TAG_SET : VAVEVAR_TAG_NO_MEMORY;
}

extern "C" {

VAVEVAR_API const vavevar_tag *vavevar_tag_at(size_t index) {
    return index < std::size(kExtraTags) ? &kExtraTags[index].info : nullptr;
}

VAVEVAR_API const char *vavevar_tag_result_text(int result) {
    return ResultText(kResultTexts, result);
}

} // extern "C"
