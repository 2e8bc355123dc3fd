// What the CCITT coders share beyond the code writer: the word-at-a-time run finder and the
// table of whole run codes indexed by run length.
#pragma once

#include <cstdint>
#include <cstring>

#include "codecs/bits.h"

// Runs below this length have one entry in T4RUNCODES; longer runs first take make-up codes
// for 1728 until they fit, as the make-up codes beyond 1728 are never written.
constexpr uint32_t kRunCodeCount = 1792;

// A code word left-aligned in bits 31..7, with its length (at most 25) in bits 4..0.
struct T4RUNCODES {
    uint32_t dwRun[2][kRunCodeCount]; // [black][run]: make-up code (run >= 64), terminating code
    uint32_t dwMakeUp1728[2];         // [black]: the make-up code for 1728 by itself
};
extern const T4RUNCODES RunCodesT4;

// Appends the codes of one run of any length in the colour given (black 0 or 1).
inline void PutRunBits(CODEBITS &bits, uint32_t black, uint32_t run) {
    while (__builtin_expect(run >= kRunCodeCount, 0)) {
        const uint32_t entry = RunCodesT4.dwMakeUp1728[black];
        PutCodeBits(bits, entry & ~0x7Fu, entry & 0x1F);
        run -= 1728;
    }
    const uint32_t entry = RunCodesT4.dwRun[black][run];
    PutCodeBits(bits, entry & ~0x7Fu, entry & 0x1F);
}

// Two EOLs back to back, 000000000001 twice, left-aligned in 32 bits: Group 4's EOFB, and
// the pairs that make up the one-dimensional RTC.
constexpr uint32_t kTwoEolCodes = 0x001001u << 8;

// The pixels of a row from pixel 64 * iWord to its end, fewer than 64, as the top bits of a
// word, the first pixel at the top, 1 for black; the bits after them are not pixels. Rows of 8
// bytes or more give them from one load that ends with the row's last byte.
inline uint64_t LoadTailBits(const uint8_t *row, uint32_t width, uint32_t iWord, uint64_t qwInvert) {
    const uint32_t dwRowBytes = (width + 7) >> 3, dwTailBytes = dwRowBytes - iWord * 8;
    uint64_t qw;
    if (dwRowBytes >= 8) {
        qw = LoadBigEndian64(row + dwRowBytes - 8) << (8 * (8 - dwTailBytes));
    } else {
        uint8_t tail[8] = {};
        std::memcpy(tail, row + iWord * 8, dwTailBytes);
        qw = LoadBigEndian64(tail);
    }
    return ~(qw ^ qwInvert);
}

// Calls put(pos) for every changing element of the row, in order: each pixel whose colour
// differs from the pixel before it, the first pixel counting as after a white one. A word of
// 64 pixels all of the colour before it is passed over with one compare; in any other word the
// changes come from the word and itself shifted by a pixel, so each costs a few operations
// whatever the runs' lengths. qwInvert is all ones where a 1 bit of the row is black, 0 where
// it is white; the bits past the width are never looked at.
template <typename PUT> inline void ForEachChange(const uint8_t *row, uint32_t width, uint64_t qwInvert, PUT put) {
    uint64_t qwBefore = 0; // the pixel before the word, in the top bit
    auto putChanges = [&](uint64_t qwBlack, uint32_t iWord) {
        uint64_t qwChanges = qwBlack ^ (qwBlack >> 1 | qwBefore);
        qwBefore = qwBlack << 63;
        const uint32_t wBase = iWord * 64;
        if (width - wBase < 64)
            qwChanges &= ~(~uint64_t{0} >> (width - wBase));
        while (qwChanges != 0) {
            const auto wAt = static_cast<uint32_t>(__builtin_clzll(qwChanges));
            put(wBase + wAt);
            qwChanges ^= (uint64_t{1} << 63) >> wAt;
        }
    };
    const uint32_t nWords = width / 64;
    for (uint32_t iWord = 0; iWord < nWords; ++iWord) {
        // Words of 64 pixels of the colour before them, whatever the order of the bytes.
        const uint64_t qwUniform = qwBefore != 0 ? qwInvert : ~qwInvert;
        while (iWord < nWords && LoadWord64(row + iWord * 8) == qwUniform)
            ++iWord;
        if (iWord == nWords)
            break;
        putChanges(~(LoadBigEndian64(row + iWord * 8) ^ qwInvert), iWord);
    }
    if (width % 64 != 0)
        putChanges(LoadTailBits(row, width, nWords, qwInvert), nWords);
}
