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
    while (run >= kRunCodeCount) {
        const uint32_t entry = RunCodesT4.dwMakeUp1728[black];
        PutCodeBits(bits, entry & ~0x7Fu, entry & 0x1F);
        run -= 1728;
    }
    const uint32_t entry = RunCodesT4.dwRun[black][run];
    PutCodeBits(bits, entry & ~0x7Fu, entry & 0x1F);
}

// A row being searched for its changing elements: a window of 64 pixels from wBase (a multiple
// of 8) is held in qwWord. A window that reaches the row's last byte is loaded only as far as
// the row goes, and qwPad marks the pixels beyond the width, which count as a change.
struct RUNFINDER {
    const uint8_t *pRow;
    uint32_t wWidth;
    uint32_t wBase;
    uint64_t qwWord;
    uint64_t qwPad;
};

inline void LoadRunWindow(RUNFINDER &finder, uint32_t pos) {
    const uint32_t byte = pos >> 3;
    finder.wBase = byte * 8;
    if (byte + 8 <= finder.wWidth >> 3) {
        finder.qwWord = LoadBigEndian64(finder.pRow + byte);
        finder.qwPad = 0;
        return;
    }
    const uint32_t valid = finder.wWidth - byte * 8; // below 64
    uint8_t tail[8] = {};
    std::memcpy(tail, finder.pRow + byte, (valid + 7) >> 3);
    finder.qwWord = LoadBigEndian64(tail);
    finder.qwPad = ~uint64_t{0} >> valid;
}

inline RUNFINDER StartRunFinder(const uint8_t *row, uint32_t width) {
    RUNFINDER finder{row, width, 0, 0, 0};
    LoadRunWindow(finder, 0);
    return finder;
}

// The first position from pos on (pos <= width) whose pixel is not of the colour (all ones for
// white, 0 for black), or width.
inline uint32_t FindChange(RUNFINDER &finder, uint32_t pos, uint64_t colour) {
    for (;;) {
        const uint32_t skip = pos - finder.wBase;
        if (skip < 64) {
            const uint64_t diff = ((finder.qwWord ^ colour) | finder.qwPad) << skip;
            if (diff != 0)
                return pos + static_cast<uint32_t>(__builtin_clzll(diff)); // diff is not 0
            pos = finder.wBase + 64;
        }
        LoadRunWindow(finder, pos);
    }
}
