// The host's input images: a record that describes one open BMP or PNM file as the filter will
// receive it (header, palette, depth), and the routines that read its rows in blocks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "vavevar.h"

enum HostFormat : uint8_t { kFormatBmp, kFormatPbm, kFormatPgm, kFormatPpm };

// How one source row becomes one row of the filter's depth.
enum HostRowKind : uint8_t {
    kRowCopy,      // BMP 4, 8 and 24 bits: the bytes as stored
    kRowBmpMono,   // BMP 1 bit: each bit mapped to white or black by its palette entry
    kRowBmpMasked, // BMP 16 and 32 bits: channels cut out by masks, widened to 8 bits
    kRowPnm,       // PBM, PGM, PPM, plain or raw
};

struct HostFileCloser {
    void operator()(FILE *fp) const { std::fclose(fp); }
};

struct HostImage {
    std::string path;
    std::unique_ptr<FILE, HostFileCloser> file;
    HostFormat format = kFormatBmp;
    HostRowKind kind = kRowCopy;
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t bitCount = 0;        // depth given to the filter: 1, 4, 8 or 24
    std::vector<RGBQUAD> palette; // given to the filter: 2, 16 or 256 entries, or none
    int32_t xPelsPerMeter = 0;    // the input's own resolution, 0 when it has none
    int32_t yPelsPerMeter = 0;
    // Where the rows are in the file.
    uint64_t dataOffset = 0; // first stored row
    uint32_t fileStride = 0; // bytes from one stored row to the next
    bool bottomUp = false;   // BMP: the first stored row is the bottom one
    // What a row needs to be converted.
    uint16_t fileBits = 0;           // bits per pixel as stored (BMP)
    uint32_t masks[3] = {};          // red, green, blue masks (BMP 16 and 32 bits)
    bool whiteForBit[2] = {};        // BMP 1 bit: which bit values are white
    bool plain = false;              // PNM: text samples
    uint32_t maxval = 1;             // PNM: the sample maximum
    int threshold = -1;              // 0 to 255: made 1-bit, white from this luminance up
    uint16_t fullBits = 0;           // with a threshold: the depth before it
    std::vector<uint8_t> indexWhite; // with a threshold: 1 for palette entries that turn white
    uint32_t nextRow = 0;            // image rows already read, from the top
    std::vector<uint8_t> fileRow;    // one stored row
    std::vector<uint8_t> fullRow;    // one row before thresholding
};

// Opens an image and reads its header: true, or false with the cause in why.
bool HostOpenImage(const char *path, HostImage &img, std::string &why);
// Makes the image a 1-bit one: white where the luminance is at least level (0 to 255).
void HostSetThreshold(HostImage &img, int level);
// Bytes in one row of the filter's depth, padded to 4 bytes as a bitmap row.
uint32_t HostRowStride(const HostImage &img);
// Reads the next rows, from the top of the image down, into a block laid out bottom-up: the
// first row read goes to the last row slot (block + stride * (rows - 1)). True, or false with
// the cause in why.
bool HostReadBlock(HostImage &img, uint32_t rows, uint8_t *block, uint32_t stride,
                   std::string &why);
// Luminance of a colour, 0 to 255 (ITU-R BT.601 weights).
int HostLuma(int red, int green, int blue);

// Format readers, used by HostOpenImage and HostReadBlock.
bool HostOpenBmp(HostImage &img, std::string &why);
bool HostOpenPnm(HostImage &img, std::string &why);
bool HostSeekBmpBlock(HostImage &img, uint32_t rows, std::string &why);
bool HostReadPnmRow(HostImage &img, uint8_t *out, std::string &why);
void HostConvertBmpRow(const HostImage &img, const uint8_t *in, uint8_t *out);
