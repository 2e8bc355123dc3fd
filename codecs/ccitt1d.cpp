// The one-dimensional CCITT coder: Modified Huffman rows (Compression 2) and Group 3 rows with
// byte-aligned EOLs and the closing RTC (Compression 3); also the plain run-code writers.
#include <cstring>

#include "codecs/ccitt.h"
#include "codecs/ccitt_bits.h"

namespace {

// Packs one table code at *pBitPos, ORing only into the first byte it touches.
uint8_t *PackCode(uint8_t *out, uint16_t *pBitPos, uint16_t code, uint16_t len) {
    const uint16_t p = *pBitPos;
    const uint16_t v = static_cast<uint16_t>(code >> p);
    out[0] |= static_cast<uint8_t>(v >> 8);
    if (8 - p < len)
        out[1] = static_cast<uint8_t>(v);
    if (16 - p < len)
        out[2] = static_cast<uint8_t>(code << (8 - p));
    *pBitPos = (p + len) % 8;
    return out + (p + len) / 8;
}

// Four zero fill bits and the 12-bit EOL, from the next byte boundary on.
void PutEolBits(CODEBITS &bits) {
    bits.wUsed = (bits.wUsed + 7) & ~7u;
    PutCodeBits(bits, 0x0001u << 16, 16);
}

} // namespace

uint8_t *PutRunCode(uint8_t *out, uint16_t *pBitPos, int32_t run, int white) {
    const uint16_t *codes = white != 0 ? WhiteCodes : BlackCodes;
    const uint16_t *lengths = white != 0 ? WhiteLengths : BlackLengths;
    for (; run > 1728; run -= 1728)
        out = PackCode(out, pBitPos, codes[90], lengths[90]);
    if (run == -1) {
        if (*pBitPos != 0)
            ++out;
        out[0] = 0x00;
        out[1] = 0x01;
        *pBitPos = 0;
        return out + 2;
    }
    const int32_t index = run <= 64 ? run : run / 64 + 63;
    return PackCode(out, pBitPos, codes[index], lengths[index]);
}

uint8_t *PutRun(uint8_t *out, uint16_t *pBitPos, int32_t run, int white) {
    if (run >= 64) {
        out = PutRunCode(out, pBitPos, run - run % 64, white);
        run %= 64;
    }
    return PutRunCode(out, pBitPos, run, white);
}

int32_t EncodeRow1D(uint8_t *out, const uint8_t *row, TIFFSTATE *state, int g3) {
    const uint32_t width = state->bmih.biWidth & 0xFFFF;
    CODEBITS bits = StartCodeBits(out, 0);
    // Every strip, not only the image's first, starts with an EOL: readers decode each strip
    // by itself and look for an EOL ahead of its first row.
    if (g3 != 0 && state->wRowsLeft == state->wRowsPerStrip)
        PutEolBits(bits);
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
    if (g3 != 0)
        PutEolBits(bits);
    return CountCodeBytes(bits, out);
}

void CloseImageG3(uint8_t *out) {
    // Six EOLs back to back: 000000000001 six times.
    static constexpr uint8_t kRtc[9] = {0x00, 0x10, 0x01, 0x00, 0x10, 0x01, 0x00, 0x10, 0x01};
    std::memcpy(out, kRtc, sizeof kRtc);
}

uint32_t BoundRow1D(uint32_t width, int g3) {
    // A run of r >= 1 pixels costs at most 6r bits, the leading white 0 eight; Group 3 adds
    // the EOL after every row and one ahead of the first.
    const uint32_t codes = (6 * width + 15) / 8;
    return codes + (g3 != 0 ? 4 : 0) + kWordSlack;
}
