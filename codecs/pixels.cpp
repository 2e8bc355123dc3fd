// The colour swap of 24-bit rows: blue-green-red pixels copied in red-green-blue order, by a
// portable loop or by 16-byte shuffles where the processor has them; and horizontal
// differencing of 8- and 16-bit samples.
#include "codecs/pixels.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

void CopyRedBlueSwappedPortable(uint8_t *__restrict lpOut, const uint8_t *__restrict lpPixels,
                                uint32_t dwBytes) {
    for (uint32_t i = 0; i + 2 < dwBytes; i += 3) {
        lpOut[i] = lpPixels[i + 2];
        lpOut[i + 1] = lpPixels[i + 1];
        lpOut[i + 2] = lpPixels[i];
    }
}

#if defined(__x86_64__)
// Five pixels per 16-byte shuffle; each store's last byte is a stray that the next step (or the
// portable tail) writes over, and no store reaches past dwBytes.
__attribute__((target("ssse3"))) void CopyRedBlueSwappedShuffled(uint8_t *lpOut,
                                                                  const uint8_t *lpPixels,
                                                                  uint32_t dwBytes) {
    const __m128i mask = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
    uint32_t i = 0;
    for (; i + 16 <= dwBytes; i += 15) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(lpPixels + i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(lpOut + i), _mm_shuffle_epi8(v, mask));
    }
    CopyRedBlueSwappedPortable(lpOut + i, lpPixels + i, dwBytes - i);
}

namespace {
bool HasByteShuffle() { return __builtin_cpu_supports("ssse3"); }
} // namespace
#else
void CopyRedBlueSwappedShuffled(uint8_t *lpOut, const uint8_t *lpPixels, uint32_t dwBytes) {
    CopyRedBlueSwappedPortable(lpOut, lpPixels, dwBytes);
}

namespace {
bool HasByteShuffle() { return false; }
} // namespace
#endif

void CopyRedBlueSwapped(uint8_t *lpOut, const uint8_t *lpPixels, uint32_t dwBytes) {
    // The shuffles move five pixels a step where the loop moves one byte; the processor is
    // asked once.
    static const bool bShuffle = HasByteShuffle();
    if (bShuffle)
        CopyRedBlueSwappedShuffled(lpOut, lpPixels, dwBytes);
    else
        CopyRedBlueSwappedPortable(lpOut, lpPixels, dwBytes);
}

void CopyDifferenced(uint8_t *__restrict lpOut, const uint8_t *__restrict lpSamples,
                     uint32_t dwBytes, uint32_t dwStep) {
    const uint32_t dwHead = dwStep < dwBytes ? dwStep : dwBytes;
    for (uint32_t i = 0; i < dwHead; ++i)
        lpOut[i] = lpSamples[i];
    for (uint32_t i = dwHead; i < dwBytes; ++i)
        lpOut[i] = uint8_t(lpSamples[i] - lpSamples[i - dwStep]);
}

void CopyDifferenced16(uint8_t *__restrict lpOut, const uint8_t *__restrict lpSamples,
                       uint32_t dwBytes, uint32_t bBigEndian) {
    // The byte of each sample that holds its high half, and the one that holds its low half.
    const uint32_t hi = bBigEndian != 0 ? 0 : 1, lo = hi ^ 1;
    uint32_t wBefore = 0;
    uint32_t i = 0;
    for (; i + 1 < dwBytes; i += 2) {
        const uint32_t wSample = uint32_t{lpSamples[i + hi]} << 8 | lpSamples[i + lo];
        const uint32_t wDiff = wSample - wBefore;
        lpOut[i + hi] = uint8_t(wDiff >> 8);
        lpOut[i + lo] = uint8_t(wDiff);
        wBefore = wSample;
    }
    if (i < dwBytes)
        lpOut[i] = lpSamples[i];
}
