// The PNG reader, through libspng: every colour type and depth. Palette images keep their
// palette and its tRNS alpha; grey becomes 8-bit over a grey ramp, a 1-bit grey image a 1-bit
// page; colour becomes 24-bit. 16-bit samples keep their high byte; alpha, and a tRNS key as
// alpha 0, go with the rows.
#include <spng.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "host/image.h"

namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
// Ancillary chunks (text, profiles) are held whole by libspng: bounded so that a damaged length
// cannot make it allocate gigabytes.
constexpr size_t kChunkLimit = 64u << 20;
constexpr size_t kChunkCacheLimit = 256u << 20;
// An interlaced image is held whole: beyond this it is refused rather than risked.
constexpr size_t kInterlacedLimit = size_t{1} << 30;

struct FreeWhole {
    void operator()(uint8_t *p) const { std::free(p); }
};

struct PngState {
    spng_ctx *ctx = nullptr;
    spng_ihdr ihdr{};
    uint32_t channels = 1;
    bool alpha = false;
    bool keyed = false;   // a tRNS grey or colour key makes matching pixels transparent
    uint16_t key[3] = {}; // that key, in the samples' own depth
    bool started = false; // decoding has begun (at the first row)
    size_t rowBytes = 0;  // one row in the file's own layout, 16-bit samples host-endian
    std::vector<uint8_t> row;
    // An interlaced image is decoded whole: its rows are only complete after the last pass, so
    // it costs its full size in memory. The passes of packed pixels are merged into zeroed bytes;
    // calloc's large blocks cost memory only where the decoder writes, so that rows that a
    // damaged file never reaches take none.
    std::unique_ptr<uint8_t[], FreeWhole> whole;
};

void FreePngState(void *p) {
    auto *s = static_cast<PngState *>(p);
    spng_ctx_free(s->ctx);
    delete s;
}

PngState &State(HostImage &img) { return *static_cast<PngState *>(img.decoder.get()); }

bool MatchesPng(const uint8_t *head, size_t size) {
    return size >= sizeof kPngSignature &&
           std::memcmp(head, kPngSignature, sizeof kPngSignature) == 0;
}

std::string PngError(const std::string &what, int ret) {
    return std::string("the PNG file is damaged or truncated: ") + what + ": " + spng_strerror(ret);
}

uint32_t ChannelsOf(uint8_t colourType) {
    switch (colourType) {
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
        return 2;
    case SPNG_COLOR_TYPE_TRUECOLOR:
        return 3;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:
        return 4;
    default:
        return 1;
    }
}

// Sample i of a row in the file's layout: packed most significant bits first below 8 bits.
uint32_t Sample(const uint8_t *row, size_t i, uint8_t depth) {
    if (depth == 16) {
        uint16_t v;
        std::memcpy(&v, row + 2 * i, 2);
        return v;
    }
    if (depth == 8)
        return row[i];
    size_t bit = i * depth;
    return (row[bit / 8] >> (8 - depth - bit % 8)) & ((1u << depth) - 1);
}

// A sample widened or narrowed to 8 bits: low depths stretched over 0..255, 16 bits cut to
// their high byte (as Pillow and libspng's own 8-bit output do).
uint8_t To8(uint32_t v, uint8_t depth) {
    if (depth == 16)
        return static_cast<uint8_t>(v >> 8);
    return static_cast<uint8_t>(depth == 8 ? v : v * 255 / ((1u << depth) - 1));
}

bool SetPngPalette(HostImage &img, PngState &s, std::string &why) {
    spng_plte plte{};
    int ret = spng_get_plte(s.ctx, &plte);
    if (ret != 0) {
        why = PngError("palette", ret);
        return false;
    }
    spng_trns trns{};
    bool transparent = spng_get_trns(s.ctx, &trns) == 0;
    HostSource &source = img.source;
    source.samples = kSamplesIndexed;
    source.indexBits = s.ihdr.bit_depth == 8 ? 8 : 4;
    source.palette.assign(size_t{1} << source.indexBits, RGBQUAD{0, 0, 0, 0});
    for (uint32_t i = 0; i < plte.n_entries && i < source.palette.size(); ++i) {
        const spng_plte_entry &e = plte.entries[i];
        source.palette[i] = RGBQUAD{e.blue, e.green, e.red, 0};
    }
    if (transparent) {
        source.paletteAlpha.assign(source.palette.size(), 255);
        for (uint32_t i = 0; i < trns.n_type3_entries && i < source.palette.size(); ++i)
            source.paletteAlpha[i] = trns.type3_alpha[i];
    }
    return true;
}

void SetGreyOrColour(HostImage &img, PngState &s) {
    spng_trns trns{};
    s.keyed = spng_get_trns(s.ctx, &trns) == 0;
    if (s.ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE) {
        s.key[0] = trns.gray;
    } else {
        s.key[0] = trns.red;
        s.key[1] = trns.green;
        s.key[2] = trns.blue;
    }
    const bool transparent = s.alpha || s.keyed;
    if (s.channels >= 3)
        img.source.samples = transparent ? kSamplesBgra : kSamplesBgr;
    else if (transparent)
        img.source.samples = kSamplesGreyAlpha;
    else if (s.ihdr.bit_depth == 1)
        HostSetBilevel(img); // exact: 0 is black, 1 white, the filter's own convention
    else
        HostSetGreyRamp(img);
}

// The colour profile, and the Orientation of an eXIf chunk that comes before the image data.
void SetProfileAndOrientation(HostImage &img, PngState &s) {
    spng_iccp iccp{};
    if (spng_get_iccp(s.ctx, &iccp) == 0 && iccp.profile != nullptr)
        img.iccProfile.assign(iccp.profile, iccp.profile + iccp.profile_len);
    spng_exif exif{};
    if (spng_get_exif(s.ctx, &exif) == 0 && exif.data != nullptr)
        img.orientation = HostExifOrientation(reinterpret_cast<const uint8_t *>(exif.data), exif.length);
}

void SetResolution(HostImage &img, PngState &s) {
    spng_phys phys{};
    if (spng_get_phys(s.ctx, &phys) != 0 || phys.unit_specifier != 1)
        return;
    img.xPelsPerMeter = static_cast<int32_t>(std::min<uint32_t>(phys.ppu_x, INT32_MAX));
    img.yPelsPerMeter = static_cast<int32_t>(std::min<uint32_t>(phys.ppu_y, INT32_MAX));
}

int OpenPngPage(HostImage &img, std::string &why) {
    if (img.pagesOpened > 0)
        return 0; // a PNG file holds one image
    auto *s = new PngState;
    img.decoder = std::shared_ptr<void>(s, FreePngState);
    s->ctx = spng_ctx_new(0);
    if (s->ctx == nullptr) {
        why = "out of memory for the PNG decoder";
        return -1;
    }
    spng_set_chunk_limits(s->ctx, kChunkLimit, kChunkCacheLimit);
    int ret = spng_set_png_file(s->ctx, img.file.get());
    if (ret == 0)
        ret = spng_get_ihdr(s->ctx, &s->ihdr);
    if (ret != 0) {
        why = PngError("header", ret);
        return -1;
    }
    img.width = s->ihdr.width;
    img.height = s->ihdr.height;
    s->channels = ChannelsOf(s->ihdr.color_type);
    s->alpha = s->channels == 2 || s->channels == 4;
    if (s->ihdr.color_type == SPNG_COLOR_TYPE_INDEXED) {
        if (!SetPngPalette(img, *s, why))
            return -1;
    } else {
        SetGreyOrColour(img, *s);
    }
    SetResolution(img, *s);
    SetProfileAndOrientation(img, *s);
    return 1;
}

// Begins decoding at the first row, once the core has accepted the page's size.
bool StartPng(PngState &s, std::string &why) {
    s.started = true;
    size_t size = 0;
    int ret = spng_decoded_image_size(s.ctx, SPNG_FMT_PNG, &size);
    s.rowBytes = size / s.ihdr.height; // packed rows, as in the file
    if (ret == 0 && s.ihdr.interlace_method != 0) {
        if (size > kInterlacedLimit) {
            why = "the interlaced PNG image needs " + std::to_string(size >> 20) +
                  " MB held at once; save it without interlacing";
            return false;
        }
        s.whole.reset(static_cast<uint8_t *>(std::calloc(size, 1)));
        ret = s.whole != nullptr ? spng_decode_image(s.ctx, s.whole.get(), size, SPNG_FMT_PNG, 0)
                                 : SPNG_EMEM;
        if (ret == 0)
            ret = spng_decode_chunks(s.ctx);
    } else if (ret == 0) {
        s.row.resize(s.rowBytes);
        ret = spng_decode_image(s.ctx, nullptr, 0, SPNG_FMT_PNG, SPNG_DECODE_PROGRESSIVE);
    }
    if (ret != 0)
        why = PngError("image data", ret);
    return ret == 0;
}

// The next row in the file's layout, or null with the cause in why.
const uint8_t *NextPngRow(PngState &s, uint32_t y, std::string &why) {
    if (!s.started && !StartPng(s, why))
        return nullptr;
    if (s.whole != nullptr)
        return s.whole.get() + s.rowBytes * y;
    int ret = spng_decode_row(s.ctx, s.row.data(), s.row.size());
    if (ret == SPNG_EOI) // the last row: the rest of the file is checked as well
        ret = spng_decode_chunks(s.ctx);
    if (ret != 0) {
        why = PngError("row " + std::to_string(y + 1), ret);
        return nullptr;
    }
    return s.row.data();
}

void PutIndex(uint8_t *out, uint32_t x, uint16_t bits, uint32_t index) {
    if (bits == 8)
        out[x] = static_cast<uint8_t>(index);
    else
        out[x / 2] = static_cast<uint8_t>(x % 2 == 0 ? index << 4 : out[x / 2] | index);
}

// A grey or colour pixel in the source's layout: grey, or blue, green, red; then alpha when the
// image has alpha or a tRNS key.
void PutPixel(const PngState &s, const uint8_t *row, uint32_t x, uint8_t *out) {
    const uint8_t depth = s.ihdr.bit_depth;
    const uint32_t colours = s.channels >= 3 ? 3 : 1;
    const bool transparent = s.alpha || s.keyed;
    const size_t first = static_cast<size_t>(x) * s.channels;
    uint8_t *px = out + static_cast<size_t>(x) * (colours + (transparent ? 1 : 0));
    bool matches = s.keyed;
    for (uint32_t k = 0; k < colours; ++k) {
        const uint32_t raw = Sample(row, first + k, depth);
        matches = matches && raw == s.key[k];
        px[colours == 1 ? 0 : 2 - k] = To8(raw, depth);
    }
    if (transparent)
        px[colours] = matches ? 0 : s.alpha ? To8(Sample(row, first + colours, depth), depth) : 255;
}

bool ReadPngRow(HostImage &img, uint8_t *out, std::string &why) {
    PngState &s = State(img);
    const uint8_t *row = NextPngRow(s, img.nextRow, why);
    if (row == nullptr)
        return false;
    if (img.source.samples == kSamplesBilevel) {
        std::memcpy(out, row, s.rowBytes);
        if (img.width % 8 != 0) // the bits after the last pixel are left clear
            out[s.rowBytes - 1] &= static_cast<uint8_t>(0xFF00 >> (img.width % 8));
    } else if (s.ihdr.color_type == SPNG_COLOR_TYPE_INDEXED) {
        for (uint32_t x = 0; x < img.width; ++x)
            PutIndex(out, x, img.source.indexBits, Sample(row, x, s.ihdr.bit_depth));
    } else {
        for (uint32_t x = 0; x < img.width; ++x)
            PutPixel(s, row, x, out);
    }
    return true;
}

} // namespace

const HostReader kHostReaderPng = {"PNG", MatchesPng, false, OpenPngPage, ReadPngRow};
