// The host's input images: a record that describes one input (a file, or standard input) and
// its current page, as its reader delivers it and as the filter will receive it (header,
// palette, depth), the table of input formats, and the routines that read a page's rows in
// blocks and move on to the next page.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "vavevar.h"

enum HostFormat : uint8_t { kFormatBmp, kFormatPbm, kFormatPgm, kFormatPpm, kFormatOther };

// How the BMP and PNM readers turn one stored row into the source's row.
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
    // Reads the page's next row, from the top down, in the layout the source declares.
    bool (*readRow)(HostImage &img, uint8_t *out, std::string &why);
};

// The bytes that an input's kind is told from.
constexpr size_t kHostSniffBytes = 16;

// The layout of the rows that a reader delivers: the source's own, before anything the page asks
// for is done to them.
enum HostSamples : uint8_t {
    kSamplesBilevel,   // 1 bit a pixel, white as 1
    kSamplesIndexed,   // 4- or 8-bit indices into the source palette (grey: a ramp)
    kSamplesGreyAlpha, // 8-bit grey, then 8-bit alpha
    kSamplesBgr,       // 8-bit blue, green, red
    kSamplesBgra,      // 8-bit blue, green, red, alpha
};

// How alpha weighs a colour: straight, or already multiplied in (TIFF's associated alpha).
enum HostAlpha : uint8_t { kAlphaStraight, kAlphaPremultiplied };

// What a reader declares of its page's rows. Transparency is laid on white after the reader, by
// the input layer, for every kind of input alike.
struct HostSource {
    HostSamples samples = kSamplesBgr;
    uint16_t indexBits = 8;              // kSamplesIndexed: 4 or 8
    std::vector<RGBQUAD> palette;        // kSamplesIndexed: 16 or 256 entries
    std::vector<uint8_t> paletteAlpha;   // kSamplesIndexed: empty when opaque, else one per entry
    HostAlpha alpha = kAlphaStraight;    // kSamplesGreyAlpha and kSamplesBgra
};

// How a page is made 1-bit, when it is.
enum HostBilevel : uint8_t { kBilevelNone, kBilevelThreshold, kBilevelDither };

// A 24-bit page of 512 MiB: larger pages are refused unless the user raises the limit, so that a
// file of a few bytes that claims a vast image cannot take the machine's memory or hours.
constexpr uint64_t kHostDefaultMaxPixels = (uint64_t{512} << 20) / 3;

// What the host asks of every page it reads.
struct HostReadOptions {
    HostBilevel bilevel = kBilevelNone;
    int threshold = 128;                        // kBilevelThreshold: white from this luminance up
    uint64_t maxPixels = kHostDefaultMaxPixels; // pixels a page may have
};

struct HostImage {
    // The input: its name as given ("-" for standard input), its file, its reader, whatever state
    // the reader keeps from page to page, the pages opened so far, and what is asked of them.
    std::string path;
    std::unique_ptr<FILE, HostFileCloser> file;
    const HostReader *reader = nullptr;
    std::shared_ptr<void> decoder;
    uint32_t pagesOpened = 0;
    HostReadOptions options;
    // The current page, as its reader delivers it; the reader sets and sees only these fields.
    HostFormat format = kFormatOther;
    HostRowKind kind = kRowCopy;
    uint32_t width = 0;
    uint32_t height = 0;
    HostSource source;
    int32_t xPelsPerMeter = 0; // the input's own resolution, 0 when it has none
    int32_t yPelsPerMeter = 0;
    std::vector<uint8_t> iccProfile; // the input's colour profile, empty when it has none
    uint16_t orientation = 0;        // the input's TIFF or EXIF Orientation, 0 when it has none
    // Where the rows are in the file.
    uint64_t dataOffset = 0; // first stored row
    uint32_t fileStride = 0; // bytes from one stored row to the next
    bool bottomUp = false;   // BMP: the first stored row is the bottom one
    // What a row needs to be converted.
    uint16_t fileBits = 0;    // bits per pixel as stored (BMP)
    uint32_t masks[3] = {};   // red, green, blue masks (BMP 16 and 32 bits)
    bool whiteForBit[2] = {}; // BMP 1 bit: which bit values are white
    bool plain = false;       // PNM: text samples
    uint32_t maxval = 1;      // PNM: the sample maximum
    uint32_t nextRow = 0;     // image rows already read, from the top
    std::vector<uint8_t> fileRow; // one stored row
    // The page as the filter receives it, set by the input layer from the source.
    uint16_t bitCount = 0;        // 1, 4, 8 or 24
    std::vector<RGBQUAD> palette; // 2, 16 or 256 entries, or none
    // The layer's own work between the two: the source row, the opaque row at its own depth
    // when it is made 1-bit, the luminance of each of its palette entries, and the error that
    // the dither carries into the next row.
    std::vector<uint8_t> sourceRow;
    std::vector<uint8_t> opaqueRow;
    std::vector<uint8_t> indexLuma;
    std::vector<int32_t> errors;
};

// Opens an input (a path, or "-" for standard input), tells its kind by its first bytes and
// opens its first page, readied for the filter as options ask: true, or false with the cause in
// why.
bool HostOpenImage(const char *path, const HostReadOptions &options, HostImage &img,
                   std::string &why);
// Opens the input's next page, readied as the first: 1 with its header in the record, 0 when
// there is none, -1 with the cause in why.
int HostNextPage(HostImage &img, std::string &why);
// Whether the page's width and height fit a page of the filter (1 to 65535 each way) and the
// pixel limit; false with its size in why. Readers ask before sizing anything by the size that
// their header declares.
bool HostCheckSides(const HostImage &img, std::string &why);
// Bytes in one row of the filter's depth, padded to 4 bytes as a bitmap row.
uint32_t HostRowStride(const HostImage &img);
// Reads the next rows, from the top of the image down, into a block laid out bottom-up: the
// first row read goes to the last row slot (block + stride * (rows - 1)). True, or false with
// the cause in why.
bool HostReadBlock(HostImage &img, uint32_t rows, uint8_t *block, uint32_t stride,
                   std::string &why);
// Declares the source as 8-bit grey: indices over a grey ramp (index i is grey level i), as grey
// images are given to the filter.
void HostSetGreyRamp(HostImage &img);
// Declares the source as 1-bit, white as 1.
void HostSetBilevel(HostImage &img);
// Luminance of a colour, 0 to 255 (ITU-R BT.601 weights).
int HostLuma(int red, int green, int blue);
// The Orientation of an EXIF block (a TIFF header and its first directory, as PNG's eXIf chunk
// and JPEG's APP1 marker after "Exif\0\0" hold it), 0 when it gives none or cannot be read.
uint16_t HostExifOrientation(const uint8_t *exif, size_t size);
// The pages that an input holds, read through as a run reads them: the count, or -1 with the
// cause in why.
int HostCountPages(const char *path, const HostReadOptions &options, std::string &why);

// The format readers, each beside its format's code.
extern const HostReader kHostReaderBmp;
extern const HostReader kHostReaderPnm;
extern const HostReader kHostReaderPng;
extern const HostReader kHostReaderJpeg;
extern const HostReader kHostReaderTiff;
extern const HostReader kHostReaderGif;
// A bottom-up BMP is read in the filter's own order: the block's rows are read in one go.
bool HostSeekBmpBlock(HostImage &img, uint32_t rows, std::string &why);
