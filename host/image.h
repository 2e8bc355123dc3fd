// The host's input images: a record that describes one input (a file, or standard input) and
// its current page as the filter will receive it (header, palette, depth), the table of input
// formats, and the routines that read a page's rows in blocks and move on to the next page.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "vavevar.h"

enum HostFormat : uint8_t { kFormatBmp, kFormatPbm, kFormatPgm, kFormatPpm, kFormatOther };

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

struct HostImage;

// One input format: how its first bytes are known, and how its pages are opened and read.
struct HostReader {
    const char *name; // for messages: "PNG"
    // Whether the first bytes (size of them, up to kHostSniffBytes) begin a file of the format.
    bool (*matches)(const uint8_t *head, size_t size);
    // Whether the reader seeks in its file: such an input read from a pipe is first copied to a
    // temporary file.
    bool seeks;
    // Opens the next page from the input's file, which is at its start for the first page:
    // 1 with the page's header in the record, 0 when the input holds no further page, -1 with
    // the cause in why.
    int (*openPage)(HostImage &img, std::string &why);
    // Reads the page's next row, from the top down, at the depth given to the filter.
    bool (*readRow)(HostImage &img, uint8_t *out, std::string &why);
};

// The bytes that an input's kind is told from.
constexpr size_t kHostSniffBytes = 16;

struct HostImage {
    // The input: its name as given ("-" for standard input), its file, its reader, whatever state
    // the reader keeps from page to page, and the pages opened so far.
    std::string path;
    std::unique_ptr<FILE, HostFileCloser> file;
    const HostReader *reader = nullptr;
    std::shared_ptr<void> decoder;
    uint32_t pagesOpened = 0;
    // The current page.
    HostFormat format = kFormatOther;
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
    bool dither = false;             // made 1-bit by error diffusion instead
    uint16_t fullBits = 0;           // made 1-bit: the depth before
    std::vector<uint8_t> indexLuma;  // made 1-bit: the luminance of each palette entry
    std::vector<int32_t> errors;     // dithered: the error carried into the next row's pixels
    uint32_t nextRow = 0;            // image rows already read, from the top
    std::vector<uint8_t> fileRow;    // one stored row
    std::vector<uint8_t> fullRow;    // one row before it is made 1-bit
};

// Opens an input (a path, or "-" for standard input), tells its kind by its first bytes and
// opens its first page: true, or false with the cause in why.
bool HostOpenImage(const char *path, HostImage &img, std::string &why);
// Opens the input's next page: 1 with its header in the record, 0 when there is none, -1 with
// the cause in why.
int HostNextPage(HostImage &img, std::string &why);
// Whether the page's width and height fit a page of the filter (1 to 65535 each way); false
// with its size in why. Readers ask before sizing buffers by a width their header declares.
bool HostCheckSides(const HostImage &img, std::string &why);
// Makes the page a 1-bit one: white where the luminance is at least level (0 to 255).
void HostSetThreshold(HostImage &img, int level);
// Makes the page a 1-bit one by error diffusion (Floyd-Steinberg, serpentine), which keeps
// the mean grey of every region.
void HostSetDither(HostImage &img);
// Bytes in one row of the filter's depth, padded to 4 bytes as a bitmap row.
uint32_t HostRowStride(const HostImage &img);
// Reads the next rows, from the top of the image down, into a block laid out bottom-up: the
// first row read goes to the last row slot (block + stride * (rows - 1)). True, or false with
// the cause in why.
bool HostReadBlock(HostImage &img, uint32_t rows, uint8_t *block, uint32_t stride,
                   std::string &why);
// Makes the page an 8-bit one over a grey ramp (index i is grey level i), as grey images are
// given to the filter.
void HostSetGreyRamp(HostImage &img);
// Luminance of a colour, 0 to 255 (ITU-R BT.601 weights).
int HostLuma(int red, int green, int blue);

// The format readers, each beside its format's code.
extern const HostReader kHostReaderBmp;
extern const HostReader kHostReaderPnm;
extern const HostReader kHostReaderPng;
extern const HostReader kHostReaderJpeg;
extern const HostReader kHostReaderTiff;
extern const HostReader kHostReaderGif;
// A bottom-up BMP is read in the filter's own order: the block's rows are read in one go.
bool HostSeekBmpBlock(HostImage &img, uint32_t rows, std::string &why);
