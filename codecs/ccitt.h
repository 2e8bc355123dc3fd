// CCITT coders for one-bit rows: Modified Huffman and Group 3 one-dimensional coding
// (Compressions 2 and 3) and Group 4 two-dimensional coding (Compression 4), with the T.4 code
// tables that they share. A 1 bit is a white pixel.
#pragma once

#include <cstdint>

#include "filter/state.h"

// T.4 run-length codes, left-aligned in 16 bits: 0-63 terminating, 64-90 make-up 64..1728,
// 91-103 extended make-up 1792..2560, 104 EOL.
extern const uint16_t WhiteCodes[105];
extern const uint16_t WhiteLengths[105];
extern const uint16_t BlackCodes[105];
extern const uint16_t BlackLengths[105];

// Writes the code of one run (a terminating length, a multiple of 64, or -1 for a byte-aligned
// EOL) at out with *pBitPos bits already used; returns the byte now holding the bit position.
uint8_t *PutRunCode(uint8_t *out, uint16_t *pBitPos, int32_t run, int white);
// Writes a run of any length: make-up code(s) then terminating code when run >= 64.
uint8_t *PutRun(uint8_t *out, uint16_t *pBitPos, int32_t run, int white);

// Codes one row (width from state->bmih) at out: g3 0 for Modified Huffman, 1 for Group 3 with
// fill bits and an EOL after the row, and one ahead of it when it is a strip's first row
// (state->wRowsLeft still equal to state->wRowsPerStrip). Returns the bytes the row occupies.
int32_t EncodeRow1D(uint8_t *out, const uint8_t *row, TIFFSTATE *state, int g3);
// Stores the 9 bytes of the return-to-control sequence at out.
void CloseImageG3(uint8_t *out);
// The most bytes EncodeRow1D may touch at out for one row of that width (first row included).
uint32_t BoundRow1D(uint32_t width, int g3);
constexpr uint32_t kCloseBytesG3 = 9;

// Group 4 mode codes, left-aligned in a byte: 1 pass, 2 horizontal, 3 V0, 4-6 VR1-3, 7-9 VL1-3.
extern const uint8_t ModeCodes[10];
extern const uint16_t ModeLengths[10];
uint8_t *PutModeCode(uint8_t *out, uint16_t *pBitPos, int mode);

// Entries that each changing-element list of a job needs for rows of that width.
uint32_t SizeG4List(uint32_t width);
// Makes state->pRefLine the all-white line of that width.
void ResetRefLineG4(TIFFSTATE *state);
// Codes one row against the reference line, continuing the pending byte at out; returns the
// bytes completed and swaps the two lists.
int32_t EncodeRowG4(uint8_t *out, const uint8_t *row, TIFFSTATE *state);
// Ends a strip: white reference line, fresh byte, the pending byte counted in nOutBytes.
void CloseStripG4(TIFFSTATE *state);
// Ends the image: the pending byte counted in nOutBytes.
void CloseImageG4(TIFFSTATE *state);
// The most bytes EncodeRowG4 may touch at out for one row of that width, pending byte included.
uint32_t BoundRowG4(uint32_t width);
constexpr uint32_t kCloseBytesG4 = 1;
