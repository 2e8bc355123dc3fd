// The BMP reader: the file and bitmap headers (core, info and the later versions), the palette,
// the masks of 16- and 32-bit files, and the conversion of stored rows to the filter's depths.
#include <sys/stat.h>

#include <bit>
#include <cstring>

#include "host/image.h"

namespace {

constexpr uint32_t kBiRgb = 0;
constexpr uint32_t kBiRle8 = 1;
constexpr uint32_t kBiRle4 = 2;
constexpr uint32_t kBiBitfields = 3;
constexpr uint32_t kBiAlphaBitfields = 6;
constexpr size_t kFileHeaderSize = 14;
constexpr size_t kMaxHeaderSize = 124; // BITMAPV5HEADER

// BMP fields are little-endian, so each value is put together byte by byte: it works at any
// alignment and on any host byte order. The bytes 36 04 (hex) give 0x0436.
uint16_t Get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Get32(const uint8_t *p) {
    // The top byte is cast before its shift: promoted to a signed int, a value of 0x80 or more
    // moved up 24 places would run into the sign bit.
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The value of one masked channel of a pixel, widened to 0..255.
uint8_t Channel(uint32_t pixel, uint32_t mask) {
    // An absent channel reads as 0. The test must come first, because countr_zero of 0 is 32 and a
    // 32-bit value cannot be shifted that far.
    if (mask == 0)
        return 0;
    int shift = std::countr_zero(mask);
    uint64_t top = mask >> shift;
    uint64_t value = (pixel & mask) >> shift;
    // Scales with rounding, in 64 bits so that a wide mask cannot overflow the product. With mask
    // 0x7C00, top is 31, and a channel value of 16 becomes (4080 + 15) / 31 = 132.
    return static_cast<uint8_t>((value * 255 + top / 2) / top);
}

bool IsContiguous(uint32_t mask) {
    // Moved down to bit 0, an unbroken run of ones plus 1 is a power of two: 0x7C00 gives 0x1F + 1
    // = 0x20 and passes, 0x5000 gives 5 + 1 = 6 and fails. The sum is 64-bit so that a mask of all
    // 32 bits does not wrap to 0.
    return mask == 0 || std::has_single_bit((mask >> std::countr_zero(mask)) + 1ull);
}

// The header fields after the file header; the core header of 12 bytes has 16-bit sizes.
struct BmpInfo {
    uint32_t headerSize, compression, colours;
    // Signed and wide: a negative height marks a file stored top row first, and even the lowest
    // 32-bit value can be negated here.
    int64_t width, height;
    uint16_t planes, bits;
};

// Offsets count from the header's own size field, not from the start of the file. In the core
// header the compression and colour count stay 0, which later code takes as uncompressed with a
// full palette.
BmpInfo ParseInfo(const uint8_t *h, uint32_t headerSize) {
    BmpInfo info{};
    info.headerSize = headerSize;
    if (headerSize == 12) {
        info.width = Get16(h + 4);
        info.height = Get16(h + 6);
        info.planes = Get16(h + 8);
        info.bits = Get16(h + 10);
        return info;
    }
    info.width = static_cast<int32_t>(Get32(h + 4));
    info.height = static_cast<int32_t>(Get32(h + 8));
    info.planes = Get16(h + 12);
    info.bits = Get16(h + 14);
    info.compression = Get32(h + 16);
    info.colours = Get32(h + 32);
    return info;
}

// Everything after this relies on these limits: bits of at most 32 and sides of at most 65535 keep
// the 32-bit stride arithmetic in OpenBmpPage from overflowing, and masks occur only with 16 or 32
// bits.
bool CheckInfo(const BmpInfo &info, std::string &why) {
    if (info.compression == kBiRle8 || info.compression == kBiRle4) {
        why = "RLE-compressed BMP files are not supported; save the image uncompressed";
        return false;
    }
    bool masked = info.compression == kBiBitfields || info.compression == kBiAlphaBitfields;
    if (info.compression != kBiRgb && !masked) {
        why = "BMP compression " + std::to_string(info.compression) +
              " (JPEG, PNG or other) is not supported";
        return false;
    }
    if (masked && info.bits != 16 && info.bits != 32) {
        why = "bit-field masks on a " + std::to_string(info.bits) + "-bit BMP are not supported";
        return false;
    }
    if (info.bits != 1 && info.bits != 4 && info.bits != 8 && info.bits != 16 && info.bits != 24 &&
        info.bits != 32) {
        why = std::to_string(info.bits) + "-bit BMP files are not supported";
        return false;
    }
    if (info.planes != 1 || info.width <= 0 || info.height == 0) {
        why = "the BMP header is damaged (size or planes)";
        return false;
    }
    if (info.width > 65535 || info.height > 65535 || info.height < -65535) {
        why = "images of more than 65535 pixels in either direction are not supported";
        return false;
    }
    return true;
}

// Reads the palette of a 1-, 4- or 8-bit file: entries of 4 bytes, or 3 in a core header.
bool ReadPalette(HostImage &img, const BmpInfo &info, uint64_t at, std::string &why) {
    uint32_t full = 1u << info.bits;
    // A colour count of 0 means a full palette, and a larger one than the depth allows is cut to
    // it. An 8-bit file that claims 16 colours has 64 bytes read here.
    uint32_t count = info.colours == 0 || info.colours > full ? full : info.colours;
    size_t entry = info.headerSize == 12 ? 3 : 4;
    std::vector<uint8_t> raw(count * entry);
    if (fseeko(img.file.get(), static_cast<off_t>(at), SEEK_SET) != 0 ||
        std::fread(raw.data(), 1, raw.size(), img.file.get()) != raw.size()) {
        why = "the file ends inside its palette (truncated)";
        return false;
    }
    std::vector<RGBQUAD> &palette = img.source.palette;
    // The palette always gets its full size, with black in the entries that the file leaves out,
    // so that no pixel value can index past its end.
    palette.assign(full, RGBQUAD{0, 0, 0, 0});
    for (uint32_t i = 0; i < count; ++i)
        palette[i] = RGBQUAD{raw[i * entry], raw[i * entry + 1], raw[i * entry + 2], 0};
    return true;
}

// A 1-bit file's palette decides which bit is white: the lighter entry, or when both are
// equally light, each by itself.
void MapMonoPalette(HostImage &img) {
    int luma[2];
    for (int i = 0; i < 2; ++i) {
        const RGBQUAD &q = img.source.palette[i];
        luma[i] = HostLuma(q.rgbRed, q.rgbGreen, q.rgbBlue);
    }
    // Black and white entries give 0 and 255, so only bit 1 is white. Two entries of luma 200 tie
    // above the middle, so both bits are white and the page comes out blank.
    for (int i = 0; i < 2; ++i)
        img.whiteForBit[i] = luma[i] > luma[1 - i] || (luma[i] == luma[1 - i] && luma[i] >= 128);
    img.source.palette.clear();
    HostSetBilevel(img);
}

bool ReadMasks(HostImage &img, const BmpInfo &info, const uint8_t *h, std::string &why) {
    bool masked = info.compression == kBiBitfields || info.compression == kBiAlphaBitfields;
    if (!masked) {
        bool five = info.bits == 16;
        // Without masks in the file, 16-bit pixels hold five bits a channel with the top bit
        // unused, and 32-bit pixels eight bits a channel with the top byte unused. The order is
        // red, green, blue, here and in the file.
        img.masks[0] = five ? 0x7C00 : 0xFF0000;
        img.masks[1] = five ? 0x03E0 : 0x00FF00;
        img.masks[2] = five ? 0x001F : 0x0000FF;
        return true;
    }
    // The masks follow the 40-byte header, or stand inside the longer headers: at the same
    // offset either way.
    for (int i = 0; i < 3; ++i) {
        // The caller has already checked that these bytes were read. An alpha mask, if there is
        // one, is not looked at.
        img.masks[i] = Get32(h + 40 + 4 * i);
        if (!IsContiguous(img.masks[i])) {
            why = "the BMP's colour masks are not contiguous runs of bits";
            return false;
        }
    }
    return true;
}

bool MatchesBmp(const uint8_t *head, size_t size) {
    return size >= 2 && head[0] == 'B' && head[1] == 'M';
}

// Turns one stored row into an output row without the file's padding. Colour comes out as blue,
// green, red, which is why the masks are used from last to first; 24-bit rows have that order
// already and are copied.
void ConvertBmpRow(const HostImage &img, const uint8_t *in, uint8_t *out) {
    if (img.kind == kRowCopy) {
        std::memcpy(out, in, (img.width * img.fileBits + 7) / 8);
    } else if (img.kind == kRowBmpMono) {
        uint32_t bytes = (img.width + 7) / 8;
        uint8_t ones = img.whiteForBit[1] ? 0xFF : 0x00;
        uint8_t zeros = img.whiteForBit[0] ? 0xFF : 0x00;
        // Handles eight pixels at a time: set bits take their colour from ones, clear bits from
        // zeros. If only bit 0 is white, 0xF0 becomes 0x0F.
        for (uint32_t i = 0; i < bytes; ++i)
            out[i] = static_cast<uint8_t>((in[i] & ones) | (~in[i] & zeros));
        // Clears the unused bits of the last byte, which the step above may have set to white. At
        // width 10 the shift leaves 0xC0 in the low byte, keeping two pixels.
        if (img.width % 8 != 0)
            out[bytes - 1] &= static_cast<uint8_t>(0xFF00 >> (img.width % 8));
    } else {
        uint32_t size = img.fileBits / 8;
        for (uint32_t x = 0; x < img.width; ++x) {
            uint32_t pixel = size == 2 ? Get16(in + 2 * x) : Get32(in + 4 * x);
            out[3 * x] = Channel(pixel, img.masks[2]);
            out[3 * x + 1] = Channel(pixel, img.masks[1]);
            out[3 * x + 2] = Channel(pixel, img.masks[0]);
        }
    }
}

// The next stored row, where HostSeekBmpBlock put the file.
bool ReadBmpRow(HostImage &img, uint8_t *out, std::string &why) {
    // Reads the whole stride, padding included, so that the file then stands at the next stored
    // row. In a bottom-up file a block's rows therefore arrive lowest first.
    if (std::fread(img.fileRow.data(), 1, img.fileStride, img.file.get()) != img.fileStride) {
        why = "the file ends inside its pixel rows (truncated)";
        return false;
    }
    ConvertBmpRow(img, img.fileRow.data(), out);
    return true;
}

// A BMP file holds one page.
int OpenBmpPage(HostImage &img, std::string &why) {
    // Returns 1 for a page, 0 when there is no further one and -1 on failure with the cause in
    // why.
    if (img.pagesOpened > 0)
        return 0;
    uint8_t head[kFileHeaderSize + kMaxHeaderSize + 16] = {};
    // A short read is no error yet, since a small image may end before the buffer does. The buffer
    // starts as zeros, so ParseInfo can run before the length is checked against got.
    size_t got = std::fread(head, 1, sizeof head, img.file.get());
    uint32_t headerSize = got >= 18 ? Get32(head + kFileHeaderSize) : 0;
    if (headerSize != 12 && headerSize != 40 && headerSize != 52 && headerSize != 56 &&
        headerSize != 108 && headerSize != 124) {
        why = got < 18 ? std::string("the file ends inside its header (truncated)")
                       : "unsupported BMP header of " + std::to_string(headerSize) + " bytes";
        return -1;
    }
    const uint8_t *h = head + kFileHeaderSize;
    BmpInfo info = ParseInfo(h, headerSize);
    bool masked = info.compression == kBiBitfields || info.compression == kBiAlphaBitfields;
    // Only the 40-byte header has its masks behind it, three or four of 4 bytes; the longer ones
    // count them in their size. A 40-byte header with three masks thus needs 14 + 40 + 12 = 66
    // bytes.
    size_t extra = headerSize == 40 && masked ? (info.compression == kBiBitfields ? 12 : 16) : 0;
    if (got < kFileHeaderSize + headerSize + extra) {
        why = "the file ends inside its header (truncated)";
        return -1;
    }
    if (!CheckInfo(info, why))
        return -1;
    img.format = kFormatBmp;
    img.width = static_cast<uint32_t>(info.width);
    img.height = static_cast<uint32_t>(info.height < 0 ? -info.height : info.height);
    img.bottomUp = info.height > 0;
    img.fileBits = info.bits;
    // Stored rows are padded to a multiple of 4 bytes: 10 pixels of 24 bits are 240 bits, which
    // take 8 words or 32 bytes.
    img.fileStride = (img.width * info.bits + 31) / 32 * 4;
    img.dataOffset = Get32(head + 10);
    if (headerSize >= 40) {
        img.xPelsPerMeter = static_cast<int32_t>(Get32(h + 24));
        img.yPelsPerMeter = static_cast<int32_t>(Get32(h + 28));
    }
    if (info.bits <= 8) {
        if (!ReadPalette(img, info, kFileHeaderSize + headerSize + extra, why))
            return -1;
        img.source.samples = kSamplesIndexed;
        img.source.indexBits = info.bits;
        img.kind = info.bits == 1 ? kRowBmpMono : kRowCopy;
        if (info.bits == 1)
            MapMonoPalette(img);
    } else {
        if (info.bits != 24 && !ReadMasks(img, info, h, why))
            return -1;
        img.source.samples = kSamplesBgr;
        img.kind = info.bits == 24 ? kRowCopy : kRowBmpMasked;
    }
    // The pixel limit speaks before the file's length, which a claimed size outgrows.
    if (!HostCheckSides(img, why))
        return -1;
    struct stat st {};
    // Needs 64 bits: the largest stride, 262140 bytes, times 65535 rows is about 17 billion.
    uint64_t need = img.dataOffset + static_cast<uint64_t>(img.fileStride) * img.height;
    // Only a regular file has a size worth comparing. For other input, a shortage shows up when
    // ReadBmpRow comes up short.
    if (fstat(fileno(img.file.get()), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<uint64_t>(st.st_size) < need) {
        why = "the file ends inside its pixel rows (truncated): " + std::to_string(st.st_size) +
              " bytes of " + std::to_string(need);
        return -1;
    }
    img.fileRow.assign(img.fileStride, 0);
    return 1;
}

} // namespace

// Must run before each block's ReadBmpRow calls, with rows no greater than what is left after
// nextRow, or the subtraction drops below zero. For 100 bottom-up rows in blocks of 16, the first
// block starts at stored row 84 and the second at 68.
bool HostSeekBmpBlock(HostImage &img, uint32_t rows, std::string &why) {
    // In a bottom-up file the block's rows end where the rows already read begin.
    uint64_t first = img.bottomUp ? img.height - img.nextRow - rows : img.nextRow;
    uint64_t at = img.dataOffset + first * img.fileStride;
    if (fseeko(img.file.get(), static_cast<off_t>(at), SEEK_SET) != 0) {
        why = std::strerror(errno);
        return false;
    }
    return true;
}

const HostReader kHostReaderBmp = {"BMP", MatchesBmp, true, OpenBmpPage, ReadBmpRow};
