// Test support: raw strips into a TIFF with libtiff, and libtiff's decoded rows back out.
#include "rawtiff.h"

#include <cstdarg>
#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>
#include <tiffio.h>

namespace {

// Where CollectMessage writes; null outside a message scope. libtiff's handlers are global as used
// here, so scopes must neither nest nor overlap between threads.
std::string *lpErrorSink = nullptr;

// Serves errors and warnings alike, so a mere warning also makes the functions below fail, as they
// demand an empty text.
void CollectMessage(const char *module, const char *fmt, va_list ap) {
    if (lpErrorSink == nullptr)
        return;
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    *lpErrorSink += std::string(module != nullptr ? module : "") + ": " + text + "\n";
}

// Routes libtiff's errors into sink (or nowhere) while it lives.
struct MESSAGESCOPE {
    TIFFErrorHandler oldError;
    TIFFErrorHandler oldWarning;
};

// The struct has no destructor, so each call needs its own CloseMessageScope on the way out. The
// sink must live until then.
MESSAGESCOPE OpenMessageScope(std::string *sink) {
    lpErrorSink = sink;
    return MESSAGESCOPE{TIFFSetErrorHandler(CollectMessage), TIFFSetWarningHandler(CollectMessage)};
}

void CloseMessageScope(const MESSAGESCOPE &scope) {
    TIFFSetErrorHandler(scope.oldError);
    TIFFSetWarningHandler(scope.oldWarning);
    lpErrorSink = nullptr;
}

// Inverting a sample is inverting its bytes, whatever their order. Padding bits flip as well,
// which is why ReadTiffRows clears them only afterwards.
void InvertSamples(std::vector<uint8_t> &row, uint16_t bitsPerSample) {
    if (bitsPerSample == 16) {
        for (size_t i = 0; i + 1 < row.size(); i += 2) {
            row[i] = static_cast<uint8_t>(~row[i]);
            row[i + 1] = static_cast<uint8_t>(~row[i + 1]);
        }
        return;
    }
    for (uint8_t &b : row)
        b = static_cast<uint8_t>(~b);
}

// Stops at the first tag that libtiff refuses. Compression has to come before the T4 options:
// libtiff knows that field only once the Group 3 codec is selected.
bool WriteTags(TIFF *tif, const RAWTIFF &image) {
    bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, image.width) == 1;
    ok = ok && TIFFSetField(tif, TIFFTAG_IMAGELENGTH, image.height) == 1;
    ok = ok && TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, image.bitsPerSample) == 1;
    ok = ok && TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, image.samplesPerPixel) == 1;
    ok = ok && TIFFSetField(tif, TIFFTAG_COMPRESSION, image.compression) == 1;
    ok = ok && TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, image.photometric) == 1;
    ok = ok && TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == 1;
    ok = ok && TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, image.rowsPerStrip) == 1;
    // With 0 the tag is not written at all, which suits the compressions that have no such field.
    if (ok && image.t4Options != 0)
        ok = TIFFSetField(tif, TIFFTAG_T4OPTIONS, image.t4Options) == 1;
    return ok;
}

} // namespace

// Stores strips that are already coded: the raw call does no encoding, so the file holds the
// coder's own bytes. The strip's index in the vector is its number in the file.
bool WriteRawTiff(const std::string &path, const RAWTIFF &image) {
    std::string errors;
    const MESSAGESCOPE scope = OpenMessageScope(&errors);
    TIFF *tif = TIFFOpen(path.c_str(), "wl");
    bool ok = tif != nullptr && WriteTags(tif, image);
    for (size_t i = 0; ok && i < image.strips.size(); ++i) {
        std::vector<uint8_t> strip = image.strips[i]; // libtiff takes a non-const buffer
        ok = TIFFWriteRawStrip(tif, static_cast<uint32_t>(i), strip.data(),
                               static_cast<tmsize_t>(strip.size())) ==
             static_cast<tmsize_t>(strip.size());
    }
    if (tif != nullptr)
        TIFFClose(tif);
    // Closed only after TIFFClose, which can still write and report; its messages thus count in
    // the result.
    CloseMessageScope(scope);
    return ok && errors.empty();
}

ROWS ReadTiffRows(const std::string &path, std::string *errors) {
    std::string messages;
    const MESSAGESCOPE scope = OpenMessageScope(&messages);
    ROWS rows;
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    uint32_t width = 0, height = 0;
    uint16_t bits = 1, samples = 1, photometric = 0;
    bool ok = tif != nullptr && TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) == 1 &&
              TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height) == 1 &&
              TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) == 1;
    if (ok) {
        TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    }
    // The size libtiff must agree with: 10 one-bit pixels give (10 + 7) / 8 = 2 bytes. Widening
    // first keeps the product from overflowing 32 bits.
    const size_t rowBytes = (size_t{width} * bits * samples + 7) / 8;
    for (uint32_t y = 0; ok && y < height; ++y) {
        std::vector<uint8_t> row(static_cast<size_t>(TIFFScanlineSize(tif)));
        ok = row.size() == rowBytes && TIFFReadScanline(tif, row.data(), y, 0) == 1;
        // WhiteIsZero rows are flipped so that a 1 bit means white, as in the rows the tests hand
        // to the coders.
        if (photometric == PHOTOMETRIC_MINISWHITE)
            InvertSamples(row, bits);
        rows.push_back(std::move(row));
    }
    if (tif != nullptr)
        TIFFClose(tif);
    CloseMessageScope(scope);
    // Handed over before the failure return, so the caller gets the text along with the empty
    // rows. A failure without any message leaves it empty.
    if (errors != nullptr)
        *errors = messages;
    if (!ok || !messages.empty())
        return {};
    if (bits * samples == 1)
        ClearPadBits(rows, width);
    return rows;
}

// Must be called while a test is running, since the name is built from the current test.
// Parameterized tests have slashes in their names, which would otherwise act as directory
// separators. The same tag in the same test gives the same path.
std::string TempTiffPath(const std::string &tag) {
    const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name() + "." + tag;
    for (char &c : name)
        if (c == '/')
            c = '_';
    return (std::filesystem::temp_directory_path() / ("vavevar." + name + ".tif")).string();
}

void ClearPadBits(ROWS &rows, uint32_t width) {
    if (width % 8 == 0)
        return;
    // For width 10 the shift gives 0x3FC0, cut to 0xC0: the two leftmost bits of byte 1 stay and
    // the other six are cleared.
    const uint8_t keep = static_cast<uint8_t>(0xFF00u >> (width % 8));
    for (std::vector<uint8_t> &row : rows)
        if (!row.empty())
            row[width / 8] &= keep;
}

// Lets libtiff code the rows through its scanline interface, then opens the file again and takes
// the strips out undecoded. Only the tag fields of the argument count; its strips are not used.
ROWS EncodeWithLibtiff(const RAWTIFF &tags, const ROWS &rows) {
    const std::string path = TempTiffPath("libtiff");
    std::string errors;
    MESSAGESCOPE scope = OpenMessageScope(&errors);
    TIFF *tif = TIFFOpen(path.c_str(), "w");
    bool ok = tif != nullptr && WriteTags(tif, tags);
    for (uint32_t y = 0; ok && y < rows.size(); ++y) {
        std::vector<uint8_t> row = rows[y];
        // The reverse of the flip in ReadTiffRows: rows come in with 1 as white.
        if (tags.photometric == PHOTOMETRIC_MINISWHITE)
            InvertSamples(row, tags.bitsPerSample);
        ok = TIFFWriteScanline(tif, row.data(), y, 0) == 1;
    }
    // Closing writes out the last strip and the directory, which the second open depends on.
    if (tif != nullptr)
        TIFFClose(tif);
    ROWS strips;
    tif = ok ? TIFFOpen(path.c_str(), "r") : nullptr;
    for (uint32_t s = 0; tif != nullptr && s < TIFFNumberOfStrips(tif); ++s) {
        std::vector<uint8_t> strip(static_cast<size_t>(TIFFRawStripSize(tif, s)));
        ok = ok && TIFFReadRawStrip(tif, s, strip.data(), static_cast<tmsize_t>(strip.size())) ==
                       static_cast<tmsize_t>(strip.size());
        strips.push_back(std::move(strip));
    }
    if (tif != nullptr)
        TIFFClose(tif);
    CloseMessageScope(scope);
    std::remove(path.c_str());
    return ok && errors.empty() ? strips : ROWS{};
}

// Here the caller gets no message: empty rows stand for a refused write and for a failed read
// alike.
ROWS DecodeRawStrips(const RAWTIFF &image) {
    const std::string path = TempTiffPath("raw");
    if (!WriteRawTiff(path, image))
        return {};
    ROWS rows = ReadTiffRows(path);
    std::remove(path.c_str());
    return rows;
}
