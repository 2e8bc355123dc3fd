// PackBits (TIFF Compression 32773): each row packed by itself, no state.
#pragma once

#include <cstdint>

// Packs count bytes of row at out; returns the bytes written (0 for count <= 0).
int32_t EncodeRowPackBits(uint8_t *out, const uint8_t *row, int32_t count);
// The most bytes EncodeRowPackBits may touch at out for a row of count bytes.
uint32_t BoundRowPackBits(uint32_t count);
