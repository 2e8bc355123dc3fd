// The table of schemes and the queries of vavevar_codec.h that read it: a scheme by name, the
// scheme that the filter writes a page with, the names of the flags and results, the version.
// Adding a scheme is one row here and its coder.
#include "codecs/schemes.h"

#include <strings.h>

#include <cstring>
#include <initializer_list>

#include "vavevar.h"

namespace {

constexpr uint64_t Depths(std::initializer_list<uint32_t> bits) {
    uint64_t qw = 0;
    for (uint32_t n : bits)
        qw |= uint64_t{1} << n;
    return qw;
}

constexpr uint64_t kOneBit = Depths({1});
constexpr uint64_t kByteDepths = Depths({1, 2, 4, 8, 16, 24, 32});
constexpr uint64_t kPredictorDepths = Depths({8, 16, 24});
// The depths of the filter's pages, and those on which differencing works on whole samples.
constexpr uint64_t kPageDepths = Depths({1, 4, 8, 24});
constexpr uint64_t kManyBitPages = Depths({4, 8, 24});
constexpr uint64_t kPredictorPages = Depths({8, 24});
constexpr uint32_t kCcittFlags = VAVEVAR_BLACK_IS_1;
// T4Options bit 2: fill bits before each EOL, as the filter's Group 3 pages code them.
constexpr uint16_t kTagT4Options = 292;
constexpr uint32_t kT4FillBits = 4;

// The first row is "none", which writes every page depth. CCITT coders take a 1 bit as white and declare WhiteIsZero; the others keep BlackIsZero.
constexpr SCHEME kSchemes[] = {
    {{1, "none", "none", "raw", nullptr, 0, 0, 0, kPageDepths, 0, 0, 1},
     &kEncoderNone, nullptr, 0, 0},
    {{32773, "packbits", "PackBits", "", "PACKBITS", 0, kByteDepths, 0, kOneBit, 0, kOneBit, 1},
     &kEncoderPackBits, &kEncoderPackBits, 0, 0},
    {{2, "mh", "MH", "tiff_ccitt ccittrle", "MODCCITT", kCcittFlags, kOneBit, 0, kOneBit, 0, 0, 0},
     &kEncoderMh, &kEncoderMh, 0, 0},
    {{3, "g3", "G3", "group3 ccittfax3", "GROUP3",
      kCcittFlags | VAVEVAR_NO_EOL | VAVEVAR_BYTE_ALIGN | VAVEVAR_RTC, kOneBit, 0, kOneBit, 0, 0, 0},
     &kEncoderG3, &kEncoderT4, kTagT4Options, kT4FillBits},
    {{4, "g4", "G4", "group4 ccittfax4", "GROUP4", kCcittFlags | VAVEVAR_EOFB, kOneBit, 0, kOneBit, 0,
      0, 0},
     &kEncoderG4, &kEncoderG4, 0, 0},
    {{5, "lzw", "LZW", "tiff_lzw", nullptr, VAVEVAR_PREDICTOR | VAVEVAR_BIG_ENDIAN, kByteDepths,
      kPredictorDepths, kManyBitPages, kPredictorPages, kManyBitPages, 1},
     &kEncoderLzw, &kEncoderLzw, 0, 0},
};

// Whether word is one of the blank-separated words of list, in any case.
bool IsListed(const char *lpszList, const char *lpszWord) {
    const size_t cbWord = std::strlen(lpszWord);
    for (const char *p = lpszList; *p != '\0';) {
        const size_t cb = std::strcspn(p, " ");
        if (cb == cbWord && strncasecmp(p, lpszWord, cb) == 0)
            return true;
        p += cb + (p[cb] == ' ' ? 1 : 0);
    }
    return false;
}

constexpr struct {
    uint32_t dwFlag;
    const char *lpszName;
} kFlagNames[] = {
    {VAVEVAR_BLACK_IS_1, "black_is_1"}, {VAVEVAR_NO_EOL, "no_eol"}, {VAVEVAR_BYTE_ALIGN, "byte_align"},
    {VAVEVAR_RTC, "rtc"},               {VAVEVAR_EOFB, "eofb"},     {VAVEVAR_PREDICTOR, "predictor"},
    {VAVEVAR_BIG_ENDIAN, "big_endian"},
};

constexpr RESULTTEXT kResultTexts[] = {
    {VAVEVAR_OK, "done"},
    {VAVEVAR_OUTPUT_FULL, "the output buffer filled up"},
    {VAVEVAR_E_ARGUMENT, "arguments out of range (a width of 0 or above 65535, a height of 0, or a "
                         "bits_per_pixel or option that the scheme does not take)"},
    {VAVEVAR_E_ROOM, "the output did not fit the room given"},
    {VAVEVAR_E_MEMORY, "the codec had no memory"},
    {VAVEVAR_E_STATE, "the encoder has finished, or was finished before its first row"},
};

} // namespace

std::span<const SCHEME> Schemes() { return kSchemes; }

const char *ResultText(std::span<const RESULTTEXT> texts, int nResult) {
    for (const RESULTTEXT &text : texts)
        if (text.nResult == nResult)
            return text.lpszText;
    return "an unknown result";
}

const SCHEME *FindScheme(int nCompression) {
    for (const SCHEME &scheme : kSchemes)
        if (scheme.info.compression == nCompression)
            return &scheme;
    return nullptr;
}

const SCHEME *ChoosePageScheme(const char *lpszOptionWord, uint16_t wBitCount) {
    const SCHEME *lpDefault = nullptr;
    for (const SCHEME &scheme : kSchemes) {
        const vavevar_scheme &info = scheme.info;
        if (!HasDepth(info.page_depths, wBitCount))
            continue;
        if (lpszOptionWord != nullptr && info.option_word != nullptr &&
            std::strcmp(lpszOptionWord, info.option_word) == 0)
            return &scheme;
        if (HasDepth(info.default_depths, wBitCount))
            lpDefault = &scheme;
    }
    return lpDefault;
}

bool IsPageDepth(uint16_t wBitCount) { return HasDepth(kSchemes[0].info.page_depths, wBitCount); }

const ENCODER *FindEncoder(uint16_t wCompression) {
    const SCHEME *lpScheme = FindScheme(wCompression);
    return lpScheme == nullptr ? nullptr : lpScheme->lpPageEncoder;
}

extern "C" {

const vavevar_scheme *vavevar_scheme_at(size_t index) {
    return index < std::size(kSchemes) ? &kSchemes[index].info : nullptr;
}

const vavevar_scheme *vavevar_scheme_named(const char *name) {
    for (const SCHEME &scheme : kSchemes)
        if (name != nullptr && (strcasecmp(scheme.info.name, name) == 0 || IsListed(scheme.info.aliases, name)))
            return &scheme.info;
    return nullptr;
}

const vavevar_scheme *vavevar_page_scheme(const char *option_word, uint32_t bits_per_pixel) {
    if (bits_per_pixel > UINT16_MAX)
        return nullptr;
    const SCHEME *lpScheme = ChoosePageScheme(option_word, static_cast<uint16_t>(bits_per_pixel));
    return lpScheme == nullptr ? nullptr : &lpScheme->info;
}

uint32_t vavevar_flag_named(const char *name) {
    for (const auto &flag : kFlagNames)
        if (name != nullptr && strcasecmp(flag.lpszName, name) == 0)
            return flag.dwFlag;
    return 0;
}

const char *vavevar_flag_name(uint32_t flag) {
    for (const auto &named : kFlagNames)
        if (named.dwFlag == flag)
            return named.lpszName;
    return nullptr;
}

const char *vavevar_result_text(int result) { return ResultText(kResultTexts, result); }

const char *vavevar_version(void) { return VAVEVAR_MODULE_VERSION; }

} // extern "C"
