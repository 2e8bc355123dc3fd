// Opening an input image by its contents, reading its rows in blocks for the filter, and the
// luminance threshold that turns a grey or colour image into a 1-bit one.
#include "host/image.h"

#include <cstring>

namespace {

constexpr RGBQUAD kBlack = {0, 0, 0, 0};
constexpr RGBQUAD kWhite = {255, 255, 255, 0};

// Packs a row of the depth before the threshold into 1-bit pixels, a 1 bit for white.
void ThresholdRow(const HostImage &img, const uint8_t *in, uint8_t *out) {
    std::memset(out, 0, (img.width + 7) / 8);
    for (uint32_t x = 0; x < img.width; ++x) {
        bool white;
        if (img.fullBits == 24) {
            const uint8_t *px = in + 3 * x;
            white = HostLuma(px[2], px[1], px[0]) >= img.threshold;
        } else if (img.fullBits == 8) {
            white = img.indexWhite[in[x]] != 0;
        } else {
            white = img.indexWhite[(in[x / 2] >> (x % 2 == 0 ? 4 : 0)) & 0x0F] != 0;
        }
        if (white)
            out[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    }
}

// Reads the next stored row and converts it to the depth given to the filter, or to the depth
// before the threshold when there is one.
bool ReadRow(HostImage &img, uint8_t *out, std::string &why) {
    uint8_t *full = img.threshold >= 0 ? img.fullRow.data() : out;
    if (img.format == kFormatBmp) {
        if (std::fread(img.fileRow.data(), 1, img.fileStride, img.file.get()) != img.fileStride) {
            why = "the file ends inside its pixel rows (truncated)";
            return false;
        }
        HostConvertBmpRow(img, img.fileRow.data(), full);
    } else if (!HostReadPnmRow(img, full, why)) {
        return false;
    }
    if (img.threshold >= 0)
        ThresholdRow(img, full, out);
    return true;
}

} // namespace

int HostLuma(int red, int green, int blue) {
    return (299 * red + 587 * green + 114 * blue + 500) / 1000;
}

bool HostOpenImage(const char *path, HostImage &img, std::string &why) {
    img.path = path;
    img.file.reset(std::fopen(path, "rb"));
    if (!img.file) {
        why = std::strerror(errno);
        return false;
    }
    uint8_t magic[2] = {};
    if (std::fread(magic, 1, 2, img.file.get()) != 2) {
        why = "the file is too short to be an image";
        return false;
    }
    if (magic[0] == 'B' && magic[1] == 'M')
        return HostOpenBmp(img, why);
    if (magic[0] == 'P' && magic[1] >= '1' && magic[1] <= '6')
        return HostOpenPnm(img, why);
    why = "not a BMP or PNM (PBM, PGM, PPM) file";
    return false;
}

void HostSetThreshold(HostImage &img, int level) {
    if (img.bitCount == 1)
        return;
    img.threshold = level;
    img.fullBits = img.bitCount;
    img.fullRow.assign((img.width * img.bitCount + 7) / 8, 0);
    img.indexWhite.clear();
    for (const RGBQUAD &q : img.palette)
        img.indexWhite.push_back(HostLuma(q.rgbRed, q.rgbGreen, q.rgbBlue) >= level ? 1 : 0);
    img.bitCount = 1;
    img.palette = {kBlack, kWhite};
}

uint32_t HostRowStride(const HostImage &img) { return (img.width * img.bitCount + 31) / 32 * 4; }

bool HostReadBlock(HostImage &img, uint32_t rows, uint8_t *block, uint32_t stride,
                   std::string &why) {
    if (img.format == kFormatBmp && !HostSeekBmpBlock(img, rows, why))
        return false;
    // A bottom-up BMP stores the block's rows in the filter's order already; every other input
    // comes top-down and fills the block from its last slot.
    bool sameOrder = img.format == kFormatBmp && img.bottomUp;
    for (uint32_t i = 0; i < rows; ++i) {
        uint8_t *out = block + static_cast<size_t>(sameOrder ? i : rows - 1 - i) * stride;
        if (!ReadRow(img, out, why))
            return false;
    }
    img.nextRow += rows;
    return true;
}
