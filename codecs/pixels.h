// The colour swap of 24-bit rows, which the file holds red-green-blue where a bitmap holds
// blue-green-red, and the horizontal differencing of rows (TIFF Predictor 2).
#pragma once

#include <cstdint>

// Copies dwBytes of pixels (a multiple of 3) with the first and third byte of every group of
// three exchanged; the two areas do not overlap.
void CopyRedBlueSwapped(uint8_t *lpOut, const uint8_t *lpPixels, uint32_t dwBytes);
// Its two ways, which give the same bytes: a portable loop, and 16-byte shuffles for processors
// that have them (elsewhere the shuffled way is the portable one).
void CopyRedBlueSwappedPortable(uint8_t *lpOut, const uint8_t *lpPixels, uint32_t dwBytes);
void CopyRedBlueSwappedShuffled(uint8_t *lpOut, const uint8_t *lpPixels, uint32_t dwBytes);

// Copies dwBytes of samples as differences: each byte less the byte dwStep before it (modulo
// 256), the first dwStep bytes as they are; dwStep is the bytes of one pixel (1, or 3 for
// red-green-blue), so each channel is differenced on its own. The areas do not overlap.
void CopyDifferenced(uint8_t *lpOut, const uint8_t *lpSamples, uint32_t dwBytes, uint32_t dwStep);
// The same for 16-bit samples, two bytes each in the byte order given (bBigEndian 1: most
// significant byte first): each sample less the one before it, modulo 65536, the first as it
// is; a last odd byte is copied as it is.
void CopyDifferenced16(uint8_t *lpOut, const uint8_t *lpSamples, uint32_t dwBytes, uint32_t bBigEndian);
