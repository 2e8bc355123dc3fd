// CCITT coders for one-bit rows: Modified Huffman and Group 3 one-dimensional coding
// (Compressions 2 and 3) and Group 4 two-dimensional coding (Compression 4), reached through
// their entries kEncoderMh, kEncoderG3 and kEncoderG4; the code tables they share. A 1 bit is a
// white pixel.
#pragma once

#include <cstdint>

#include "codecs/encoder.h"

// T.4 run-length codes, left-aligned in 16 bits: 0-63 terminating, 64-90 make-up 64..1728. A
// longer run takes 1728 again, so the extended make-up codes have no entries.
constexpr uint32_t kT4Codes = 91;
extern const uint16_t WhiteCodes[kT4Codes];
extern const uint16_t WhiteLengths[kT4Codes];
extern const uint16_t BlackCodes[kT4Codes];
extern const uint16_t BlackLengths[kT4Codes];

// Group 4 mode codes, left-aligned in a byte: 1 pass, 2 horizontal, 3 V0, 4-6 VR1-3, 7-9 VL1-3.
extern const uint8_t ModeCodes[10];
extern const uint16_t ModeLengths[10];

// What the run search takes for the colour of a 1 bit in the shape's flags: all ones where a 1
// bit is black, 0 where it is white.
inline uint64_t InvertMaskOf(uint32_t dwFlags) { return (dwFlags & kCoderBlackIs1) != 0 ? ~uint64_t{0} : 0; }

// The most bytes that one 1-D row step of that width may store (with the EOL ahead of a strip's
// first row when g3 is 1).
uint32_t BoundRow1D(uint32_t width, int g3);
// The most bits of run codes in one 1-D row of that width.
uint32_t BoundRunBits1D(uint32_t width);
// The most bytes that one Group 4 row step of that width may store, and the most bits it codes.
uint32_t BoundRowG4(uint32_t width);
uint32_t BoundRowBitsG4(uint32_t width);
