// The table of schemes: every compression that the library writes, with its names, its coders
// and what the filter's pages and the codec's streams take with it. The filter's choices, the
// codec interface's checks and what hosts learn through vavevar_codec.h all come from it.
#pragma once

#include <cstdint>
#include <span>

#include "codecs/encoder.h"
#include "vavevar_codec.h"

struct SCHEME {
    vavevar_scheme info;            // what the codec interface shows of it
    const ENCODER *lpPageEncoder;   // the coder of the filter's pages
    const ENCODER *lpStreamEncoder; // the codec interface's, null when it has none
    uint16_t wPageTag;              // a tag that its pages carry besides the usual ones, or 0;
                                    // it sorts between YResolution and ResolutionUnit
    uint32_t dwPageTagValue;        // and its value, a LONG
};

std::span<const SCHEME> Schemes();

// A result code of one of the library's interfaces and its text.
struct RESULTTEXT {
    int nResult;
    const char *lpszText;
};
// The text of that result in the table, or "an unknown result": the result-text queries of the
// codec and tag interfaces.
const char *ResultText(std::span<const RESULTTEXT> texts, int nResult);

// The record of that TIFF Compression value, or null.
const SCHEME *FindScheme(int nCompression);

// The scheme of the filter's n-bit pages when compression is asked for (vavevar_page_scheme).
const SCHEME *ChoosePageScheme(const char *lpszOptionWord, uint16_t wBitCount);

// Whether the filter writes pages of that depth: those that it can store uncompressed.
bool IsPageDepth(uint16_t wBitCount);

// True when bit n of a depth set is set.
constexpr bool HasDepth(uint64_t qwDepths, uint32_t dwBits) {
    return dwBits < 64 && (qwDepths >> dwBits & 1) != 0;
}
