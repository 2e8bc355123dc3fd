// The one-dimensional CCITT coder, one coder for every framing of its rows: Modified Huffman
// (Compression 2, kEncoderMh), the filter's Group 3 with byte-aligned EOLs and the closing RTC
// (Compression 3, kEncoderG3), and any other set of the shape's framing flags (kEncoderT4).
#include <new>

#include "codecs/ccitt.h"
#include "codecs/ccitt_bits.h"

namespace {

// The framing of the filter's two entries.
constexpr uint32_t kFramingMh = kCoderRowBytes;
constexpr uint32_t kFramingG3 = kCoderEols | kCoderEolFill | kCoderRtc;
constexpr uint32_t kFramingFlags = kCoderEols | kCoderEolFill | kCoderRowBytes | kCoderRtc;

// The bytes of the closing RTC, six 12-bit EOLs.
constexpr uint32_t kRtcBytes = 9;

// One 1-D coder. Rows that end inside a byte leave its bits pending for the next row.
struct CCITT1D {
    uint32_t dwWidth;
    uint32_t dwFlags;     // kCoder flags: the framing and the colour of a 1 bit
    uint32_t bStripFirst; // 1: the next row is a strip's first, which an EOL goes ahead of
    PENDINGBITS pending;
};

// Whether bits may be left pending between steps: not when every row, or every row's EOL,
// ends on a byte.
bool CanLeaveBits(uint32_t dwFlags) {
    const uint32_t dwAligned = kCoderEols | kCoderEolFill;
    return (dwFlags & kCoderRowBytes) == 0 && (dwFlags & dwAligned) != dwAligned;
}

// The 12-bit EOL; where EOLs end on a byte, the bits up to the next byte boundary and four more
// go ahead of it as fill.
void PutEolBits(CODEBITS &bits, uint32_t dwFlags) {
    if ((dwFlags & kCoderEolFill) == 0)
        return PutCodeBits(bits, 0x001u << 20, 12);
    bits.wUsed = (bits.wUsed + 7) & ~7u;
    PutCodeBits(bits, 0x0001u << 16, 16);
}

uint32_t BoundRowFlags(uint32_t dwWidth, uint32_t dwFlags) {
    // The closing writes the pending byte and the RTC.
    const uint32_t dwClose = (CanLeaveBits(dwFlags) ? 1 : 0) + ((dwFlags & kCoderRtc) != 0 ? kRtcBytes : 0);
    const uint32_t dwCarried = CanLeaveBits(dwFlags) && (dwFlags & kCoderEols) == 0 ? 1 : 0;
    return BoundRow1D(dwWidth, (dwFlags & kCoderEols) != 0 ? 1 : 0) + dwCarried + dwClose;
}

uint32_t BoundRowMh(const CODERSHAPE &shape) { return BoundRowFlags(shape.dwWidth, shape.dwFlags | kFramingMh); }
uint32_t BoundRowG3(const CODERSHAPE &shape) { return BoundRowFlags(shape.dwWidth, shape.dwFlags | kFramingG3); }
uint32_t BoundRowT4(const CODERSHAPE &shape) { return BoundRowFlags(shape.dwWidth, shape.dwFlags); }

// Rows that end on a byte take whole bytes each; rows that carry bits on round up only at the
// close. An EOL is 12 bits, or with its fill up to 7 bits and 16 more; one goes ahead of the
// strip's first row too.
uint64_t BoundStripFlags(uint32_t dwWidth, uint32_t dwFlags, uint32_t dwRows) {
    const uint64_t qwEolBits = (dwFlags & kCoderEols) == 0 ? 0 : (dwFlags & kCoderEolFill) != 0 ? 23 : 12;
    uint64_t qwRowBits = BoundRunBits1D(dwWidth) + qwEolBits;
    if (!CanLeaveBits(dwFlags))
        qwRowBits = (qwRowBits + 7) / 8 * 8;
    const uint64_t qwRtcBits = (dwFlags & kCoderRtc) != 0 ? 8 * kRtcBytes : 0;
    return (qwEolBits + qwRowBits * dwRows + qwRtcBits + 7) / 8;
}

uint64_t BoundStripMh(const CODERSHAPE &shape, uint32_t dwRows) {
    return BoundStripFlags(shape.dwWidth, shape.dwFlags | kFramingMh, dwRows);
}
uint64_t BoundStripG3(const CODERSHAPE &shape, uint32_t dwRows) {
    return BoundStripFlags(shape.dwWidth, shape.dwFlags | kFramingG3, dwRows);
}
uint64_t BoundStripT4(const CODERSHAPE &shape, uint32_t dwRows) {
    return BoundStripFlags(shape.dwWidth, shape.dwFlags, dwRows);
}

void *Open1D(const CODERSHAPE &shape, uint32_t dwFraming) {
    return new (std::nothrow) CCITT1D{shape.dwWidth & 0xFFFF, shape.dwFlags | dwFraming, 0, {0, 0}};
}
void *OpenMh(const CODERSHAPE &shape) { return Open1D(shape, kFramingMh); }
void *OpenG3(const CODERSHAPE &shape) { return Open1D(shape, kFramingG3); }
void *OpenT4(const CODERSHAPE &shape) { return Open1D(shape, shape.dwFlags & kFramingFlags); }

void Free1D(void *lpCoder) { delete static_cast<CCITT1D *>(lpCoder); }

uint32_t OpenStrip1D(void *lpCoder, CODEROUT) {
    static_cast<CCITT1D *>(lpCoder)->bStripFirst = 1;
    return 0;
}

// The row's runs, alternating from white, so a row that starts black begins with a white run
// of 0; qwInvert is all ones where a 1 bit is black.
void PutRowRuns(CODEBITS &bits, const uint8_t *row, uint32_t width, uint64_t qwInvert) {
    uint32_t pos = 0;
    uint32_t black = 0;
    ForEachChange(row, width, qwInvert, [&](uint32_t change) {
        PutRunBits(bits, black, change - pos);
        pos = change;
        black ^= 1;
    });
    PutRunBits(bits, black, width - pos);
}

uint32_t EncodeRow1D(void *lpCoder, const uint8_t *row, CODEROUT out) {
    CCITT1D &coder = *static_cast<CCITT1D *>(lpCoder);
    const uint32_t dwFlags = coder.dwFlags;
    CODEBITS bits = ResumeCodeBits(out.data(), coder.pending);
    // Every strip, not only the image's first, starts with an EOL: readers decode each strip
    // by itself and look for an EOL ahead of its first row.
    if ((dwFlags & kCoderEols) != 0 && coder.bStripFirst != 0)
        PutEolBits(bits, dwFlags);
    coder.bStripFirst = 0;
    PutRowRuns(bits, row, coder.dwWidth, InvertMaskOf(dwFlags));
    if ((dwFlags & kCoderEols) != 0)
        PutEolBits(bits, dwFlags);
    if ((dwFlags & kCoderRowBytes) != 0)
        AlignCodeBits(bits);
    return KeepCodeBits(bits, out.data(), coder.pending);
}

// The pending bits, after nEolPairs pairs of EOLs, completed into a byte: a strip ends on a
// byte boundary.
uint32_t CloseCodeBits(void *lpCoder, CODEROUT out, int nEolPairs) {
    CCITT1D &coder = *static_cast<CCITT1D *>(lpCoder);
    CODEBITS bits = ResumeCodeBits(out.data(), coder.pending);
    for (int i = 0; i < nEolPairs; ++i)
        PutCodeBits(bits, kTwoEolCodes, 24);
    AlignCodeBits(bits);
    coder.pending = PENDINGBITS{0, 0};
    return static_cast<uint32_t>(bits.pOut - out.data());
}

uint32_t CloseStrip1D(void *lpCoder, CODEROUT out) { return CloseCodeBits(lpCoder, out, 0); }

uint32_t CloseImage1D(void *lpCoder, CODEROUT out) {
    const bool bRtc = (static_cast<const CCITT1D *>(lpCoder)->dwFlags & kCoderRtc) != 0;
    return CloseCodeBits(lpCoder, out, bRtc ? 3 : 0);
}

} // namespace

// A run of r >= 1 pixels costs at most 6r bits, the leading white 0 eight.
uint32_t BoundRunBits1D(uint32_t width) { return 6 * width + 8; }

uint32_t BoundRow1D(uint32_t width, int g3) {
    // EOLs add the one after every row and one ahead of the first, each 16 bits at most with
    // its fill.
    const uint32_t codes = (BoundRunBits1D(width) + 7) / 8;
    return codes + (g3 != 0 ? 4 : 0) + kWordSlack;
}

// Compression, BoundRow, BoundStrip, Open, Free, OpenStrip, EncodeRow, CloseStrip, CloseImage.
const ENCODER kEncoderMh = {BoundRowMh,  BoundStripMh, OpenMh,      Free1D,
                            OpenStrip1D, EncodeRow1D, CloseStrip1D, CloseImage1D};
const ENCODER kEncoderG3 = {BoundRowG3,  BoundStripG3, OpenG3,      Free1D,
                            OpenStrip1D, EncodeRow1D, CloseStrip1D, CloseImage1D};
const ENCODER kEncoderT4 = {BoundRowT4,  BoundStripT4, OpenT4,      Free1D,
                            OpenStrip1D, EncodeRow1D, CloseStrip1D, CloseImage1D};
