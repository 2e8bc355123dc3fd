// Builds the test images byte by byte, every header field written out with its meaning, and
// computes what each pixel must look like.
#include "tests/host/fixtures.h"

#include <bit>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "support/tempdir.h"

namespace {

// An asymmetric pattern: no row, column or mirror repeats another in a 13 x 5 image.
uint32_t Pattern(uint32_t x, uint32_t y, uint32_t c) {
    // The sum is left unreduced, and callers bring it into range with a modulo. At x 2, y 1, c 0
    // it is 74 + 91 + 0 + 14 + 11 = 190.
    return x * 37 + y * 91 + c * 53 + x * y * 7 + (x > y ? 11 : 0);
}
bool PatternBit(uint32_t x, uint32_t y) { return (x * 3 + y * 5 + x * y) % 7 < 3; }

// A widened channel value, rounded: what a reader must make of v out of max.
uint8_t Widen(uint32_t v, uint32_t max) {
    // Adding max / 2 before the division rounds to nearest: 16 out of 31 gives (4080 + 15) / 31 =
    // 132. The 64-bit product leaves room for wide masks, and max must not be 0.
    return static_cast<uint8_t>((static_cast<uint64_t>(v) * 255 + max / 2) / max);
}

// The casts wrap modulo 256, so entry 7 is (34, 254, 32). Entries i and i + 128 get the same
// colour, and only the expected index tells them apart.
Rgb PaletteColour(uint32_t i) {
    return Rgb{static_cast<uint8_t>(i * 40 + 10), static_cast<uint8_t>(i * 70 + 20),
               static_cast<uint8_t>(i * 110 + 30)};
}

void Put16(std::vector<uint8_t> &b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
// Low half first, and Put16 puts the low byte first, so 3780 is stored as C4 0E 00 00.
void Put32(std::vector<uint8_t> &b, uint32_t v) {
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}

// The channel layout of uncompressed pixels: 5-5-5 at 16 bits, 8-8-8 otherwise. MakeBmp asks for
// it at every depth, but BmpPixel reads masks only for 16 and 32 bits.
uint32_t DefaultMask(uint16_t bits, int c) {
    const uint32_t five[] = {0x7C00, 0x03E0, 0x001F};
    const uint32_t eight[] = {0xFF0000, 0x00FF00, 0x0000FF};
    return bits == 16 ? five[c] : eight[c];
}

// The pixel value stored at (x, y), and its expected colour and index.
uint32_t BmpPixel(const BmpSpec &layout, const uint32_t *masks, uint32_t x, uint32_t y, Rgb &colour,
                  int &index) {
    index = -1;
    if (layout.bits == 1) {
        bool bit = PatternBit(x, y);
        // The bit selects a palette entry. With darkFirst false, bit 0 is the light entry and
        // white is expected; with darkFirst true, bit 1 is. The index stays -1, so 1-bit images
        // are checked by colour alone.
        colour = bit == layout.darkFirst ? Rgb{255, 255, 255} : Rgb{0, 0, 0};
        return bit;
    }
    if (layout.bits <= 8) {
        // Indices stay below the number of entries stored: a palette cut to 37 entries yields only
        // 0 to 36.
        uint32_t used = layout.colours != 0 ? layout.colours : 1u << layout.bits;
        index = static_cast<int>(Pattern(x, y, 0) % used);
        colour = PaletteColour(static_cast<uint32_t>(index));
        return static_cast<uint32_t>(index);
    }
    uint32_t pixel = 0;
    uint8_t channel[3];
    for (int c = 0; c < 3; ++c) {
        // The mask moved down to bit 0 is the channel's largest value: 0x07E0 >> 5 = 63. This
        // needs a mask that is not 0 and whose bits are contiguous.
        uint32_t max = layout.bits == 24 ? 255 : masks[c] >> std::countr_zero(masks[c]);
        uint32_t v = Pattern(x, y, static_cast<uint32_t>(c)) % (max + 1);
        channel[c] = layout.bits == 24 ? static_cast<uint8_t>(v) : Widen(v, max);
        // At 24 bits red lands in the top byte and blue in the lowest, so PutPixel, writing low
        // byte first, stores blue, green, red.
        pixel |= layout.bits == 24 ? v << (16 - 8 * c) : v << std::countr_zero(masks[c]);
    }
    colour = Rgb{channel[0], channel[1], channel[2]};
    return pixel;
}

void PutPixel(std::vector<uint8_t> &row, uint16_t bits, uint32_t x, uint32_t pixel) {
    if (bits < 8) {
        // The leftmost pixel takes the high bits: at 4 bits, x = 2 goes to byte 1 shifted by 4,
        // and x = 3 to the same byte unshifted. The OR relies on a row that starts zeroed.
        row[x * bits / 8] |= static_cast<uint8_t>(pixel << (8 - bits - x * bits % 8));
    } else {
        for (uint32_t i = 0; i < bits / 8u; ++i)
            row[x * bits / 8 + i] = static_cast<uint8_t>(pixel >> (8 * i));
    }
}

} // namespace

// Pixels are computed from the top row down, which is the order of the expected colours and
// indices, and only the last loop puts the rows into file order. The sizes come first because the
// file header needs the pixel offset before anything else is written.
Fixture MakeBmp(const BmpSpec &layout, uint32_t width, uint32_t height) {
    Fixture f;
    f.name = layout.name;
    f.width = width;
    f.height = height;
    f.filterBits = layout.bits > 8 ? 24 : layout.bits;
    f.pelsPerMeter = layout.headerSize == 12 ? 0 : 3780; // 96 dpi
    uint32_t masks[3];
    for (int c = 0; c < 3; ++c)
        masks[c] = layout.compression == 3 ? layout.masks[c] : DefaultMask(layout.bits, c);
    uint32_t paletteCount = layout.bits > 8 ? 0 : layout.colours != 0 ? layout.colours : 1u << layout.bits;
    uint32_t entry = layout.headerSize == 12 ? 3 : 4;
    // A 40-byte header has no room for masks, so they follow it as 12 extra bytes; the longer
    // headers hold them inside.
    uint32_t maskBytes = layout.headerSize == 40 && layout.compression == 3 ? 12 : 0;
    // With the 37-entry palette this is 14 + 40 + 0 + 37 * 4 = 202.
    uint32_t offBits = 14 + layout.headerSize + maskBytes + paletteCount * entry;
    // Rows are padded to 4 bytes: 13 pixels of 24 bits are 312 bits, 39 bytes, and give a stride
    // of 40.
    uint32_t stride = (width * layout.bits + 31) / 32 * 4;
    std::vector<uint8_t> &b = f.bytes;
    b = {'B', 'M'};
    Put32(b, offBits + stride * height); // bfSize
    Put32(b, 0);                         // bfReserved1, bfReserved2
    Put32(b, offBits);                   // bfOffBits
    Put32(b, layout.headerSize);           // biSize
    if (layout.headerSize == 12) {
        Put16(b, width);     // bcWidth
        Put16(b, height);    // bcHeight
        Put16(b, 1);         // bcPlanes
        Put16(b, layout.bits); // bcBitCount
    } else {
        Put32(b, width); // biWidth
        // A negative height marks rows stored from the top: 5 becomes 0xFFFFFFFB.
        Put32(b, layout.topDown ? static_cast<uint32_t>(-static_cast<int32_t>(height)) : height);
        Put16(b, 1);                                     // biPlanes
        Put16(b, layout.bits);                             // biBitCount
        Put32(b, layout.compression);                      // biCompression
        Put32(b, stride * height);                       // biSizeImage
        Put32(b, static_cast<uint32_t>(f.pelsPerMeter)); // biXPelsPerMeter
        Put32(b, static_cast<uint32_t>(f.pelsPerMeter)); // biYPelsPerMeter
        Put32(b, layout.colours);                          // biClrUsed
        Put32(b, 0);                                     // biClrImportant
        for (int c = 0; c < 3 && (layout.headerSize > 40 || maskBytes != 0); ++c)
            Put32(b, layout.compression == 3 ? masks[c] : 0); // red, green, blue masks
        b.resize(14 + layout.headerSize + maskBytes, 0);      // alpha mask, colour space, ...
    }
    for (uint32_t i = 0; i < paletteCount; ++i) {
        Rgb c = PaletteColour(i);
        // The entries are tinted while BmpPixel expects pure black and white, so a reader must go
        // by which entry is lighter, not copy its colour.
        if (layout.bits == 1) // a light and a dark entry, in the order the layout asks for
            c = (i == 0) == layout.darkFirst ? Rgb{20, 30, 90} : Rgb{250, 240, 200};
        b.insert(b.end(), {c.b, c.g, c.r});
        if (entry == 4)
            b.push_back(0);
    }
    f.colours.resize(width * height);
    f.indices.resize(width * height);
    std::vector<std::vector<uint8_t>> rows(height, std::vector<uint8_t>(stride, 0));
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            uint32_t pixel =
                BmpPixel(layout, masks, x, y, f.colours[y * width + x], f.indices[y * width + x]);
            PutPixel(rows[y], layout.bits, x, pixel);
        }
    }
    for (uint32_t i = 0; i < height; ++i) {
        // Bottom-up files start with the last row: of 5 rows, rows[4] is written first.
        const std::vector<uint8_t> &row = rows[layout.topDown ? i : height - 1 - i];
        b.insert(b.end(), row.begin(), row.end());
    }
    return f;
}

// Builds the raw samples and the plain text side by side in one pass; for types 1 to 3 the raw
// bytes are then replaced by the header and the text.
Fixture MakePnm(const PnmSpec &layout, uint32_t width, uint32_t height) {
    Fixture f;
    f.name = layout.name;
    f.width = width;
    f.height = height;
    int kind = (layout.type - 1) % 3; // 0 PBM, 1 PGM, 2 PPM
    bool plain = layout.type <= 3;
    f.filterBits = kind == 0 ? 1 : kind == 1 ? 8 : 24;
    uint32_t max = kind == 0 ? 1 : layout.maxval;
    // The comment line makes the reader skip one between the magic number and the size.
    std::string head = "P" + std::to_string(layout.type) + "\n# a comment\n" + std::to_string(width) +
                       " " + std::to_string(height) + "\n";
    if (kind != 0)
        head += std::to_string(max) + "\n";
    f.bytes.assign(head.begin(), head.end());
    std::string text;
    uint32_t channels = kind == 2 ? 3 : 1;
    for (uint32_t y = 0; y < height; ++y) {
        std::vector<uint8_t> pbmRow((width + 7) / 8, 0);
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t v[3];
            for (uint32_t c = 0; c < channels; ++c) {
                // Pattern reaches only 1261 in a 13 x 5 image; the factor 613 spreads samples over
                // a maxval of 65535 too. In large images the product wraps, which is well defined
                // for unsigned values, so the samples stay repeatable.
                uint32_t s = kind == 0 ? PatternBit(x, y) : Pattern(x, y, c) * 613 % (max + 1);
                v[c] = kind == 0 ? (s ? 0 : 255) : Widen(s, max); // PBM: 1 is black
                // Plain PBM digits run together in groups of four, so a reader must take each
                // digit as a pixel; other samples are each followed by a space.
                text += std::to_string(s) + (kind == 0 && x % 4 != 3 ? "" : " ");
                // Raw PBM packs the leftmost pixel into bit 7. Above a maxval of 255 each sample
                // takes two bytes, high byte first: 1000 is 03 E8.
                if (kind == 0)
                    pbmRow[x / 8] |= static_cast<uint8_t>(s << (7 - x % 8));
                else if (max > 255)
                    f.bytes.insert(f.bytes.end(), {uint8_t(s >> 8), uint8_t(s)});
                else
                    f.bytes.push_back(static_cast<uint8_t>(s));
            }
            f.colours.push_back(channels == 3 ? Rgb{v[0], v[1], v[2]} : Rgb{v[0], v[0], v[0]});
            // A grey page's index is its widened level, not the stored sample: 3 out of 7 is
            // expected as 109.
            f.indices.push_back(kind == 1 ? v[0] : -1);
        }
        text += "\n";
        if (kind == 0)
            f.bytes.insert(f.bytes.end(), pbmRow.begin(), pbmRow.end());
    }
    if (plain) {
        f.bytes.assign(head.begin(), head.end());
        f.bytes.insert(f.bytes.end(), text.begin(), text.end());
    }
    return f;
}

std::vector<Fixture> AllFixtures() {
    const BmpSpec bmps[] = {
        {"bmp1_light_first", 1, 40, 0, {}, false, 0, false},
        {"bmp1_dark_first", 1, 40, 0, {}, false, 2, true},
        {"bmp4", 4, 40, 0, {}, false, 0, false},
        {"bmp4_core", 4, 12, 0, {}, false, 0, false},
        {"bmp8_short_palette", 8, 40, 0, {}, false, 37, false},
        {"bmp8_topdown", 8, 40, 0, {}, true, 0, false},
        {"bmp24", 24, 40, 0, {}, false, 0, false},
        {"bmp24_topdown_v5", 24, 124, 0, {}, true, 0, false},
        {"bmp16_555", 16, 40, 0, {}, false, 0, false},
        {"bmp16_565_v4", 16, 108, 3, {0xF800, 0x07E0, 0x001F}, false, 0, false},
        {"bmp32", 32, 40, 0, {}, false, 0, false},
        {"bmp32_10bit", 32, 40, 3, {0x3FF00000, 0x000FFC00, 0x000003FF}, true, 0, false},
    };
    const PnmSpec pnms[] = {
        {"pbm_plain", 1, 1},       {"pbm_raw", 4, 1},         {"pgm_plain_7", 2, 7},
        {"pgm_raw_255", 5, 255},   {"pgm_raw_1000", 5, 1000}, {"pgm_raw_65535", 5, 65535},
        {"ppm_plain_255", 3, 255}, {"ppm_raw_255", 6, 255},   {"ppm_raw_4095", 6, 4095},
    };
    std::vector<Fixture> all;
    for (const BmpSpec &s : bmps)
        all.push_back(MakeBmp(s));
    for (const PnmSpec &s : pnms)
        all.push_back(MakePnm(s));
    return all;
}

// The weights add up to 1000, so white stays exactly 255; the 500 rounds to nearest, as in pure
// red: 76745 / 1000 = 76.
int Luma(const Rgb &c) { return (299 * c.r + 587 * c.g + 114 * c.b + 500) / 1000; }

std::vector<Rgb> Thresholded(const std::vector<Rgb> &colours, int level) {
    std::vector<Rgb> out;
    for (const Rgb &c : colours)
        out.push_back(Luma(c) >= level ? Rgb{255, 255, 255} : Rgb{0, 0, 0});
    return out;
}

// The stream is a temporary that closes at the end of the statement, so the bytes are flushed
// before a tool run afterwards opens the file.
void WriteFile(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// A file that does not exist reads as empty, which lets a test compare an output before and after
// a run that must not create it.
std::vector<uint8_t> ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// mkdtemp overwrites the six X characters in place, hence the writable string; the returned
// pointer is copied into the result before that string goes.
std::string MakeTempDir() {
    std::string pattern = RunTempDir("host") + "/XXXXXX";
    return mkdtemp(pattern.data());
}
