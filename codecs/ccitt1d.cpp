// The one-dimensional CCITT coder: Modified Huffman rows (Compression 2) and Group 3 rows with
// byte-aligned EOLs and the closing RTC (Compression 3), behind kEncoderMh and kEncoderG3.
#include <cstring>
#include <new>

#include "codecs/ccitt.h"
#include "codecs/ccitt_bits.h"

namespace {

// The bytes of Group 3's closing RTC.
constexpr uint32_t kCloseBytesG3 = 9;

// One 1-D coder. Its rows end on a byte boundary, so no bits wait between steps.
struct CCITT1D {
    uint32_t dwWidth;
    uint32_t bGroup3;     // 1: fill bits and an EOL after every row, the RTC at the end
    uint32_t bStripFirst; // 1: the next row is a strip's first, which an EOL goes ahead of
};

// Four zero fill bits and the 12-bit EOL, from the next byte boundary on.
void PutEolBits(CODEBITS &bits) {
    bits.wUsed = (bits.wUsed + 7) & ~7u;
    PutCodeBits(bits, 0x0001u << 16, 16);
}

// The bytes from start to the end of the stream, its partly used byte included.
int32_t CountCodeBytes(const CODEBITS &bits, const uint8_t *start) {
    return static_cast<int32_t>(bits.pOut - start) + (bits.wUsed != 0 ? 1 : 0);
}

uint32_t BoundRowMh(const CODERSHAPE &shape) { return BoundRow1D(shape.dwWidth, 0); }
uint32_t BoundRowG3(const CODERSHAPE &shape) {
    return BoundRow1D(shape.dwWidth, 1) + kCloseBytesG3;
}

void *Open1D(const CODERSHAPE &shape, uint32_t bGroup3) {
    return new (std::nothrow) CCITT1D{shape.dwWidth & 0xFFFF, bGroup3, 0};
}
void *OpenMh(const CODERSHAPE &shape) { return Open1D(shape, 0); }
void *OpenG3(const CODERSHAPE &shape) { return Open1D(shape, 1); }

void Free1D(void *lpCoder) { delete static_cast<CCITT1D *>(lpCoder); }

uint32_t OpenStrip1D(void *lpCoder, CODEROUT) {
    static_cast<CCITT1D *>(lpCoder)->bStripFirst = 1;
    return 0;
}

uint32_t EncodeRow1D(void *lpCoder, const uint8_t *row, CODEROUT out) {
    CCITT1D &coder = *static_cast<CCITT1D *>(lpCoder);
    const uint32_t width = coder.dwWidth;
    CODEBITS bits{out.data(), 0, 0};
    // Every strip, not only the image's first, starts with an EOL: readers decode each strip
    // by itself and look for an EOL ahead of its first row.
    if (coder.bGroup3 != 0 && coder.bStripFirst != 0)
        PutEolBits(bits);
    coder.bStripFirst = 0;
    // Runs alternate from white, so a row that starts black begins with a white run of 0.
    RUNFINDER finder = StartRunFinder(row, width);
    uint32_t pos = 0;
    uint32_t black = 0;
    do {
        const uint32_t next = FindChange(finder, pos, uint64_t{black} - 1);
        PutRunBits(bits, black, next - pos);
        pos = next;
        black ^= 1;
    } while (pos < width);
    if (coder.bGroup3 != 0)
        PutEolBits(bits);
    return static_cast<uint32_t>(CountCodeBytes(bits, out.data()));
}

uint32_t CloseImageG3(void *, CODEROUT out) {
    // Six EOLs back to back: 000000000001 six times.
    static constexpr uint8_t kRtc[kCloseBytesG3] = {0x00, 0x10, 0x01, 0x00, 0x10,
                                                    0x01, 0x00, 0x10, 0x01};
    std::memcpy(out.data(), kRtc, sizeof kRtc);
    return kCloseBytesG3;
}

} // namespace

uint32_t BoundRow1D(uint32_t width, int g3) {
    // A run of r >= 1 pixels costs at most 6r bits, the leading white 0 eight; Group 3 adds
    // the EOL after every row and one ahead of the first.
    const uint32_t codes = (6 * width + 15) / 8;
    return codes + (g3 != 0 ? 4 : 0) + kWordSlack;
}

// Compression, BoundRow, Open, Free, OpenStrip, EncodeRow, CloseStrip, CloseImage.
const ENCODER kEncoderMh = {2,           BoundRowMh,  OpenMh,       Free1D,
                            OpenStrip1D, EncodeRow1D, WriteNothing, WriteNothing};
const ENCODER kEncoderG3 = {3,           BoundRowG3,  OpenG3,       Free1D,
                            OpenStrip1D, EncodeRow1D, WriteNothing, CloseImageG3};
