// The Group 4 coder (Compression 4) behind kEncoderG4: each row's changing elements coded
// against the row before with pass, vertical and horizontal modes; the mode codes; strip and
// image ends.
#include <memory>
#include <new>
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

// The closing byte of a strip or the image: the pending bits.
constexpr uint32_t kCloseBytesG4 = 1;
// The bytes that the EOFB ahead of that byte may complete, when asked for.
constexpr uint32_t kEofbBytes = 3;

constexpr int kModePass = 1;
constexpr int kModeHorizontal = 2;
// The mode of a vertical step, by a1 - b1 + 3.
constexpr int kModeVertical[7] = {9, 8, 7, 3, 4, 5, 6};

// A mode's code word as a writer takes it: left-aligned in 32 bits.
constexpr uint32_t ModeWord(int mode) { return uint32_t{ModeCodes[mode]} << 24; }

void PutModeBits(CODEBITS &bits, int mode) { PutCodeBits(bits, ModeWord(mode), ModeLengths[mode]); }

// Lists the row's changing elements, then the width three times; qwInvert is all ones where a 1
// bit is black.
void CollectChanges(const uint8_t *row, uint32_t width, uint64_t qwInvert, uint16_t *list) {
    ForEachChange(row, width, qwInvert, [&](uint32_t change) { *list++ = static_cast<uint16_t>(change); });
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

// One Group 4 coder: the two changing-element lists, which swap after every row, and the bits
// of the byte that the last row left incomplete.
struct CODERG4 {
    uint32_t dwWidth;
    uint32_t dwFlags; // kCoder flags: the colour of a 1 bit, the EOFB
    std::unique_ptr<uint16_t[]> pRefLine;  // the reference line's changing elements
    std::unique_ptr<uint16_t[]> pCodeLine; // where the coding line's changing elements go
    PENDINGBITS pending;
};

// Entries that each changing-element list needs for rows of that width.
uint32_t SizeG4List(uint32_t width) { return width + 3; }

// The all-white reference line ahead of a strip's first row.
void ResetRefLine(CODERG4 &coder) {
    coder.pRefLine[0] = static_cast<uint16_t>(coder.dwWidth);
    coder.pRefLine[1] = static_cast<uint16_t>(coder.dwWidth);
}

uint32_t BoundRowWithClose(const CODERSHAPE &shape) {
    const uint32_t dwEofb = (shape.dwFlags & kCoderEofb) != 0 ? kEofbBytes : 0;
    return BoundRowG4(shape.dwWidth) + kCloseBytesG4 + dwEofb;
}

// Rows carry their bits on to the next, so only the close rounds up: the EOFB, when asked for,
// and the pending byte.
uint64_t BoundStripG4(const CODERSHAPE &shape, uint32_t dwRows) {
    const uint64_t qwEofbBits = (shape.dwFlags & kCoderEofb) != 0 ? 24 : 0;
    return (uint64_t{BoundRowBitsG4(shape.dwWidth)} * dwRows + qwEofbBits) / 8 + kCloseBytesG4;
}

void *OpenG4(const CODERSHAPE &shape) {
    const uint32_t width = shape.dwWidth & 0xFFFF;
    std::unique_ptr<CODERG4> coder(new (std::nothrow) CODERG4{width, shape.dwFlags, nullptr, nullptr, {0, 0}});
    if (coder == nullptr)
        return nullptr;
    coder->pRefLine.reset(new (std::nothrow) uint16_t[SizeG4List(width)]);
    coder->pCodeLine.reset(new (std::nothrow) uint16_t[SizeG4List(width)]);
    if (coder->pRefLine == nullptr || coder->pCodeLine == nullptr)
        return nullptr;
    ResetRefLine(*coder);
    return coder.release();
}

void FreeG4(void *lpCoder) { delete static_cast<CODERG4 *>(lpCoder); }

uint32_t EncodeRowG4(void *lpCoder, const uint8_t *row, CODEROUT out) {
    CODERG4 &coder = *static_cast<CODERG4 *>(lpCoder);
    const uint64_t qwInvert = InvertMaskOf(coder.dwFlags);
    CollectChanges(row, coder.dwWidth, qwInvert, coder.pCodeLine.get());
    CODEBITS bits = ResumeCodeBits(out.data(), coder.pending);
    CodeChanges(bits, coder.pRefLine.get(), coder.pCodeLine.get(), coder.dwWidth);
    std::swap(coder.pRefLine, coder.pCodeLine);
    return KeepCodeBits(bits, out.data(), coder.pending);
}

// The pending byte, its unused bits zero; counted even when no bit of it is used.
uint32_t ClosePendingByte(const CODERG4 &coder, CODEROUT out) {
    out[0] = static_cast<uint8_t>(coder.pending.qwBits >> 56);
    return kCloseBytesG4;
}

// The EOFB, when asked for, goes ahead of the pending byte, which it may complete.
uint32_t CloseImageG4(void *lpCoder, CODEROUT out) {
    CODERG4 &coder = *static_cast<CODERG4 *>(lpCoder);
    if ((coder.dwFlags & kCoderEofb) == 0)
        return ClosePendingByte(coder, out);
    CODEBITS bits = ResumeCodeBits(out.data(), coder.pending);
    PutCodeBits(bits, kTwoEolCodes, 24);
    const uint32_t dwDone = KeepCodeBits(bits, out.data(), coder.pending);
    return dwDone + ClosePendingByte(coder, out.subspan(dwDone));
}

// A strip is decoded by itself: the next one starts on a fresh byte against a white line.
uint32_t CloseStripG4(void *lpCoder, CODEROUT out) {
    CODERG4 &coder = *static_cast<CODERG4 *>(lpCoder);
    const uint32_t dwBytes = ClosePendingByte(coder, out);
    coder.pending = PENDINGBITS{0, 0};
    ResetRefLine(coder);
    return dwBytes;
}

} // namespace

uint32_t BoundRowBitsG4(uint32_t width) {
    // At most 7 bits for each of the width + 1 positions that a0 advances.
    return 7 * (width + 1);
}

// After the pending byte's used bits.
uint32_t BoundRowG4(uint32_t width) { return (BoundRowBitsG4(width) + 7 + 7) / 8 + kWordSlack; }

// Compression, BoundRow, BoundStrip, Open, Free, OpenStrip, EncodeRow, CloseStrip, CloseImage.
const ENCODER kEncoderG4 = {BoundRowWithClose, BoundStripG4, OpenG4,      FreeG4,
                            WriteNothing, EncodeRowG4,  CloseStripG4, CloseImageG4};
