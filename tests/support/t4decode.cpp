// Test support: decodes T.4 one-dimensional streams one bit at a time, by matching the code
// words of the run tables, with no shortcut that an encoder could share.
#include "t4decode.h"

#include "codecs/ccitt.h"

namespace {

struct BITREADER {
    const std::vector<uint8_t> &data;
    size_t pos; // in bits
};

int PeekBit(const BITREADER &in, size_t at) {
    return at / 8 < in.data.size() ? (in.data[at / 8] >> (7 - at % 8)) & 1 : -1;
}

// Whether the len bits of the left-aligned code stand at the read position.
bool Matches(const BITREADER &in, uint16_t code, uint16_t len) {
    for (uint16_t i = 0; i < len; ++i)
        if (PeekBit(in, in.pos + i) != ((code >> (15 - i)) & 1))
            return false;
    return true;
}

// The extended make-up codes 1792 to 2560, the same for both colours. The coders never write
// them, but a stream that holds them is valid, so the decoder reads them as any reader does.
constexpr int kExtendedCodes = 13;
constexpr uint16_t kExtendedCode[kExtendedCodes] = {0x0100, 0x0180, 0x01A0, 0x0120, 0x0130,
                                                    0x0140, 0x0150, 0x0160, 0x0170, 0x01C0,
                                                    0x01D0, 0x01E0, 0x01F0};
constexpr uint16_t kExtendedLength[kExtendedCodes] = {11, 11, 11, 12, 12, 12, 12,
                                                      12, 12, 12, 12, 12, 12};

// Takes the code when it stands at the read position.
bool TakeCode(BITREADER &in, uint16_t code, uint16_t len) {
    if (!Matches(in, code, len))
        return false;
    in.pos += len;
    return true;
}

// One code word of the colour: its index in the colour's table, or kT4Codes + k for the k-th
// extended make-up code, so that a make-up index i always means (i - 63) * 64 pixels; -1 when
// none matches.
int ReadCode(BITREADER &in, bool white) {
    const uint16_t *codes = white ? WhiteCodes : BlackCodes;
    const uint16_t *lengths = white ? WhiteLengths : BlackLengths;
    for (int i = 0; i < static_cast<int>(kT4Codes); ++i)
        if (TakeCode(in, codes[i], lengths[i]))
            return i;
    for (int k = 0; k < kExtendedCodes; ++k)
        if (TakeCode(in, kExtendedCode[k], kExtendedLength[k]))
            return static_cast<int>(kT4Codes) + k;
    return -1;
}

// A run: make-up codes, then one terminating code; -1 on a bad code.
int32_t ReadRun(BITREADER &in, bool white) {
    int32_t run = 0;
    for (;;) {
        const int index = ReadCode(in, white);
        if (index < 0)
            return -1;
        if (index < 64)
            return run + index;
        run += 64 * (index - 63);
    }
}

// Zero fill bits, then an EOL that ends on a byte boundary.
bool ReadEol(BITREADER &in) {
    size_t zeros = 0;
    while (PeekBit(in, in.pos) == 0) {
        ++in.pos;
        ++zeros;
    }
    if (PeekBit(in, in.pos) != 1 || zeros < 11)
        return false;
    ++in.pos;
    return in.pos % 8 == 0;
}

void SetWhite(std::vector<uint8_t> &row, uint32_t from, uint32_t count) {
    for (uint32_t x = from; x < from + count; ++x)
        row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
}

bool ReadRow(BITREADER &in, uint32_t width, std::vector<uint8_t> &row) {
    uint32_t x = 0;
    bool white = true;
    while (x < width || (x == 0 && width == 0)) {
        const int32_t run = ReadRun(in, white);
        if (run < 0 || x + static_cast<uint32_t>(run) > width)
            return false;
        if (white)
            SetWhite(row, x, static_cast<uint32_t>(run));
        x += static_cast<uint32_t>(run);
        white = !white;
    }
    return true;
}

// Modified Huffman rows end with zero bits up to the byte boundary.
bool ReadPad(BITREADER &in) {
    for (; in.pos % 8 != 0; ++in.pos)
        if (PeekBit(in, in.pos) != 0)
            return false;
    return true;
}

// The EOL ahead of a row; at a strip start it follows the previous strip's last EOL.
bool ReadRowStart(BITREADER &in) {
    if (!ReadEol(in))
        return false;
    return !Matches(in, 0x0001, 16) || ReadEol(in);
}

bool ReadRtc(BITREADER &in) {
    // Six EOLs with no fill bits, the end of the data.
    for (int i = 0; i < 6; ++i) {
        if (!Matches(in, 0x0010, 12))
            return false;
        in.pos += 12;
    }
    return in.pos == in.data.size() * 8;
}

} // namespace

ROWS DecodeT4Rows(const std::vector<uint8_t> &data, uint32_t width, uint32_t count, bool g3,
                  std::string *fault) {
    BITREADER in{data, 0};
    ROWS rows;
    for (uint32_t y = 0; y < count; ++y) {
        std::vector<uint8_t> row((width + 7) / 8);
        const bool ok = (!g3 || ReadRowStart(in)) && ReadRow(in, width, row) && (g3 || ReadPad(in));
        if (!ok) {
            *fault = "bad code or framing in row " + std::to_string(y);
            return {};
        }
        rows.push_back(std::move(row));
    }
    if (g3 && !(ReadEol(in) && ReadRtc(in))) {
        *fault = "no RTC after the last row";
        return {};
    }
    if (!g3 && in.pos != data.size() * 8) {
        *fault = "bytes after the last row";
        return {};
    }
    return rows;
}
