// LZW (TIFF Compression 5): one code stream per strip, codes of 9 to 12 bits, most significant
// bit first, strings carried across the rows of a strip.
#pragma once

#include <cstdint>

#include "filter/state.h"

struct LZWDICT;

// Bytes of the dictionary block that a job takes when it begins (zero-filled; usable as it is).
uint32_t SizeLzwDict();

// The two loops that code a row's bytes. Their codes are the same; their speed is not. Which
// one is faster depends on how well the processor foresees where strings end, which only a
// measurement can tell (see the filter's encoder steps).
enum LZWLOOP : uint16_t {
    LZW_BRANCHING = 0, // a branch per lookup: fastest where string ends follow a pattern
    LZW_SELECTING = 1, // no branch on the lookup: fastest where they do not
};

// Codes count bytes of row into the open strip at out (the partial byte) with the loop that
// state->wLzwLoop names; returns the bytes completed.
int32_t EncodeRowLzw(uint8_t *out, const uint8_t *row, int32_t count, TIFFSTATE *state);
// Appends one code at the current width; returns the bytes completed (1 or 2). Like every code
// writer here it stores one 4-byte word at out, zeros past the new partial byte.
int32_t PutLzwCode(uint8_t *out, uint16_t code, TIFFSTATE *state);
// Writes Clear and restarts the code space and the dictionary; returns the bytes completed.
int32_t LzwClear(TIFFSTATE *state, uint8_t *out);
// Empties the dictionary, clearing only the entries made since it was last emptied: the codes
// from 258 up to wNextCode.
void LzwResetDict(LZWDICT *lpDict, uint16_t wNextCode);
// The slot of the string prefix + byte in the dictionary: a perfect hash, a slot for each pair.
uint32_t LzwHash(uint16_t wPrefix, uint8_t bChar);
// The code of the string prefix + byte, or 0 when the dictionary does not hold it.
uint16_t LzwLookup(const LZWDICT *lpDict, uint16_t wPrefix, uint8_t bChar);
// Adds the string prefix + byte with its code; codes come in order from 258 after each reset.
void LzwInsert(LZWDICT *lpDict, uint16_t wPrefix, uint8_t bChar, uint16_t wCode);
// Opens a strip (Clear at 9 bits); returns the bytes completed.
int32_t OpenStripLzw(TIFFSTATE *state, uint8_t *out);
// Closes a strip (pending code, EndOfInformation, the last byte counted); returns the bytes to
// add to nOutBytes.
int32_t CloseStripLzw(TIFFSTATE *state, uint8_t *out);
// The most bytes EncodeRowLzw may touch at out for a row of count bytes.
uint32_t BoundRowLzw(uint32_t count);
// The most bytes CloseStripLzw may touch at out (and count).
constexpr uint32_t kCloseBytesLzw = 4;
// The most bytes OpenStripLzw may touch at out: its 9 bits go out in one word store.
constexpr uint32_t kOpenBytesLzw = 4;
