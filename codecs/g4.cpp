// The Group 4 coder (Compression 4): each row's changing elements coded against the row before
// with pass, vertical and horizontal modes; the mode codes; strip and image ends.
#include <utility>

#include "codecs/ccitt.h"
#include "codecs/ccitt_bits.h"

constexpr uint8_t ModeCodes[10] = {
    0x00, // unused
    0x10, // pass: 0001
    0x20, // horizontal: 001
    0x80, // V(0): 1
    0x60, // VR(1): 011
    0x0C, // VR(2): 000011
    0x06, // VR(3): 0000011
    0x40, // VL(1): 010
    0x08, // VL(2): 000010
    0x04, // VL(3): 0000010
};
constexpr uint16_t ModeLengths[10] = {0, 4, 3, 1, 3, 6, 7, 3, 6, 7};

namespace {

constexpr int kModePass = 1;
constexpr int kModeHorizontal = 2;
// The mode of a vertical step, by a1 - b1 + 3.
constexpr int kModeVertical[7] = {9, 8, 7, 3, 4, 5, 6};

// A mode's code word as a writer takes it: left-aligned in 32 bits.
constexpr uint32_t ModeWord(int mode) { return uint32_t{ModeCodes[mode]} << 24; }

void PutModeBits(CODEBITS &bits, int mode) { PutCodeBits(bits, ModeWord(mode), ModeLengths[mode]); }

// Lists the row's changing elements, then the width three times.
void CollectChanges(const uint8_t *row, uint32_t width, uint16_t *list) {
    RUNFINDER finder = StartRunFinder(row, width);
    uint32_t pos = 0;
    uint32_t black = 0;
    for (;;) {
        pos = FindChange(finder, pos, uint64_t{black} - 1);
        if (pos >= width)
            break;
        *list++ = static_cast<uint16_t>(pos);
        black ^= 1;
    }
    list[0] = list[1] = list[2] = static_cast<uint16_t>(width);
}

// The walk of the reference line: index r, and the colour of the element it stands on.
struct REFWALK {
    uint32_t r;
    uint32_t bBlack;
};

// Moves the walk to b1, the first reference element right of a0 whose colour differs from
// a0's; at the row's start (a0 0) an element at 0 still counts as right of a0.
void FindB1(REFWALK &walk, const uint16_t *ref, uint32_t a0, uint32_t a0Black, uint32_t width) {
    uint32_t r = walk.r;
    uint32_t black = walk.bBlack;
    if (ref[r] > a0) {
        while (r > 0) {
            black ^= 1;
            if (ref[--r] <= a0)
                break;
        }
    }
    if (ref[r] <= a0 && a0 > 0) {
        do {
            black ^= 1;
        } while (ref[++r] <= a0);
    }
    if (black == a0Black) {
        if (ref[r] < width)
            ++r;
        black ^= 1;
    }
    walk = REFWALK{r, black};
}

// Codes the coding line against the reference line; a0 starts at 0 for the imaginary white
// element ahead of the row.
void CodeChanges(CODEBITS &bits, const uint16_t *ref, const uint16_t *coding, uint32_t width) {
    REFWALK walk{0, 1};
    uint32_t a0 = 0;
    uint32_t a0Black = 0;
    while (a0 < width) {
        const uint32_t a1 = *coding;
        FindB1(walk, ref, a0, a0Black, width);
        const uint32_t b1 = ref[walk.r];
        const uint32_t b2 = ref[walk.r + 1];
        if (b2 < a1) {
            PutModeBits(bits, kModePass);
            a0 = b2;
            walk.r += 2;
        } else if (a1 + 3 >= b1 && a1 <= b1 + 3) {
            PutModeBits(bits, kModeVertical[a1 + 3 - b1]);
            a0 = a1;
            ++coding;
            a0Black ^= 1;
        } else {
            const uint32_t a2 = coding[1];
            PutModeBits(bits, kModeHorizontal);
            PutRunBits(bits, a0Black, a1 - a0);
            PutRunBits(bits, a0Black ^ 1, a2 - a1);
            a0 = a2;
            coding += 2;
        }
    }
}

} // namespace

uint8_t *PutModeCode(uint8_t *out, uint16_t *pBitPos, int mode) {
    const uint16_t p = *pBitPos;
    const uint16_t len = ModeLengths[mode];
    const uint8_t b = ModeCodes[mode];
    out[0] |= static_cast<uint8_t>(b >> p);
    if (8 - p > len) {
        *pBitPos = p + len;
        return out;
    }
    out[1] = static_cast<uint8_t>(b << (8 - p));
    *pBitPos = p + len - 8;
    return out + 1;
}

uint32_t SizeG4List(uint32_t width) { return width + 3; }

void ResetRefLineG4(TIFFSTATE *state) {
    const uint16_t width = static_cast<uint16_t>(state->bmih.biWidth);
    state->pRefLine[0] = width;
    state->pRefLine[1] = width;
}

int32_t EncodeRowG4(uint8_t *out, const uint8_t *row, TIFFSTATE *state) {
    const uint32_t width = state->bmih.biWidth & 0xFFFF;
    CollectChanges(row, width, state->pCodeLine);
    CODEBITS bits = StartCodeBits(out, state->wG4BitPos);
    CodeChanges(bits, state->pRefLine, state->pCodeLine, width);
    state->wG4BitPos = static_cast<uint16_t>(bits.wUsed);
    std::swap(state->pRefLine, state->pCodeLine);
    return static_cast<int32_t>(bits.pOut - out);
}

void CloseStripG4(TIFFSTATE *state) {
    ResetRefLineG4(state);
    state->wG4BitPos = 0;
    state->nOutBytes += 1;
}

void CloseImageG4(TIFFSTATE *state) { state->nOutBytes += 1; }

uint32_t BoundRowG4(uint32_t width) {
    // At most 7 bits for each of the width + 1 positions that a0 advances, after the pending
    // byte's used bits.
    return (7 * width + 21) / 8 + kWordSlack;
}
