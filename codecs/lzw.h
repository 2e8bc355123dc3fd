// LZW (TIFF Compression 5): one code stream per strip, codes of 9 to 12 bits, most significant
// bit first, strings carried across the rows of a strip. The coder is reached through
// kEncoderLzw; the rest is what the library's unload and its tests drive directly.
#pragma once

#include <cstdint>

#include "codecs/bits.h"
#include "codecs/encoder.h"

// The two loops that code a row's bytes. Their codes are the same; their speed is not. Which
// one is faster depends on how well the processor foresees where strings end, so after each
// row the coder takes the loop that suits the share of its bytes that ended a string, unless
// told which to take.
enum LZWLOOP : uint16_t {
    LZW_BRANCHING = 0, // a branch per lookup: fastest where string ends follow a pattern
    LZW_SELECTING = 1, // no branch on the lookup: fastest where they do not
};

// Codes dwCount bytes, taken as they are, into the open strip with the loop in force; returns
// the bytes completed. The row entry is this for one row of the shape (colour-swapped first).
uint32_t EncodeBytesLzw(void *lpCoder, const uint8_t *lpBytes, uint32_t dwCount, CODEROUT out);

// Frees the emptied dictionaries that the pool keeps for the next coders; the library's unload
// hook calls it. Coders opened later take fresh ones.
void FreeSpareLzwDicts();

// For tests, where VAVEVAR_TEST_HOOKS is 1 only (the shared libraries hold none of them): fixes
// the loop that codes the rows from now on, so that the rows no longer choose it; the loop the
// next bytes go through; the code state between steps; how many emptied dictionaries the pool
// keeps.
void ForceLzwLoop(void *lpCoder, LZWLOOP wLoop);
LZWLOOP ReadLzwLoop(const void *lpCoder);
struct LZWCODESTATE {
    uint16_t wNextCode;    // code of the next dictionary entry
    uint16_t wCodeBits;    // current code width, 9 to 12
    uint16_t wPendingBits; // bits kept for the byte not yet complete, 0 to 7
};
LZWCODESTATE ReadLzwCodeState(const void *lpCoder);
uint32_t CountSpareLzwDicts();

// The most bytes EncodeBytesLzw may touch at out for count bytes.
uint32_t BoundRowLzw(uint32_t count);
// The most bytes a strip's close may touch at out (it counts at most 4): its codes go out in one
// word store.
constexpr uint32_t kCloseBytesLzw = kWordSlack;
// The most bytes a strip's opening may touch at out: its 9 bits go out in one word store.
constexpr uint32_t kOpenBytesLzw = kWordSlack;
