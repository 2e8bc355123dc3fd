// Decoding pages with libtiff for the tests, with libtiff's warnings and errors captured.
#include "support/pageview.h"

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <tiffio.h>

namespace {

// Decodes chosen TIFF pages into fields and 0xRRGGBB pixels, and compares them with test images.
// Both page readers differ only in how they select a directory; they share one path that opens the
// file, clears the captured error, selects, decodes and then looks at the error again. That error
// text is a single string for the whole process, so reads must not overlap in several threads.
std::string sLastError;

// Each message replaces the one before, so the last error is what a caller gets; text past 511
// characters is cut.
void CaptureError(const char *module, const char *fmt, va_list ap) {
    char sz[512];
    std::vsnprintf(sz, sizeof sz, fmt, ap);
    sLastError = std::string(module ? module : "") + ": " + sz;
}

// Warnings are dropped here and so cannot make a read fail, as a captured error does.
void Quiet(const char *, const char *, va_list) {}

// Owns the open file for one scope. The handlers go in before TIFFOpen so that they also receive
// what opening reports; they are process-wide and stay installed after the handle is gone. A copy
// would close the same file twice.
struct TIFFHANDLE {
    TIFF *tif;
    explicit TIFFHANDLE(const std::string &path) {
        TIFFSetErrorHandler(CaptureError);
        TIFFSetWarningHandler(Quiet);
        tif = TIFFOpen(path.c_str(), "r");
    }
    ~TIFFHANDLE() {
        if (tif)
            TIFFClose(tif);
    }
};

} // namespace

int CountPages(const std::string &path) {
    TIFFHANDLE h(path);
    if (!h.tif)
        return -1;
    // Opening has already read the first directory, so the count starts at 1. A directory that
    // cannot be read ends the loop just as the end of the chain does.
    int n = 1;
    while (TIFFReadDirectory(h.tif))
        ++n;
    return n;
}

namespace {

// Decodes the directory that libtiff has made current.
bool ReadCurrentPage(TIFF *tif, PAGEVIEW *pPage) {
    PAGEVIEW &p = *pPage;
    // Where a tag is absent, plain TIFFGetField leaves the PAGEVIEW value as it was, while the
    // Defaulted calls put in the TIFF default.
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &p.dwWidth);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &p.dwHeight);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &p.wCompression);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &p.wPhotometric);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &p.wBitsPerSample);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &p.wSamples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &p.wFillOrder);
    // The predictor belongs to the codecs that take one: libtiff knows it only for those.
    if (p.wCompression == COMPRESSION_LZW)
        TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &p.wPredictor);
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &p.dwRowsPerStrip);
    TIFFGetField(tif, TIFFTAG_XRESOLUTION, &p.fXRes);
    TIFFGetField(tif, TIFFTAG_YRESOLUTION, &p.fYRes);
    p.dwStrips = TIFFNumberOfStrips(tif);
    // These arrays belong to libtiff and last only while this directory is current, hence the
    // copies.
    uint64_t *pqwOffsets = nullptr, *pqwBytes = nullptr;
    if (TIFFGetField(tif, TIFFTAG_STRIPOFFSETS, &pqwOffsets) &&
        TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &pqwBytes)) {
        p.aqwStripOffsets.assign(pqwOffsets, pqwOffsets + p.dwStrips);
        p.aqwStripBytes.assign(pqwBytes, pqwBytes + p.dwStrips);
    }
    std::vector<uint32_t> raster(static_cast<size_t>(p.dwWidth) * p.dwHeight);
    // The top-left orientation puts the top row first, as adwPixels needs; the final 1 makes
    // libtiff stop at the first decoding error.
    bool bOk = TIFFReadRGBAImageOriented(tif, p.dwWidth, p.dwHeight, raster.data(),
                                         ORIENTATION_TOPLEFT, 1) == 1;
    p.adwPixels.resize(raster.size());
    // libtiff packs red in the lowest byte, so a raster value 0xFF332211 becomes 0x112233; alpha
    // is dropped.
    for (size_t i = 0; i < raster.size(); ++i)
        p.adwPixels[i] = TIFFGetR(raster[i]) << 16 | TIFFGetG(raster[i]) << 8 | TIFFGetB(raster[i]);
    return bOk;
}

// Opens the file, lets choose make a directory current and decodes it.
template <typename CHOOSE>
bool ReadChosenPage(const std::string &path, CHOOSE choose, PAGEVIEW *pPage, std::string *pError) {
    TIFFHANDLE h(path);
    // What opening said of the first directory does not count: choose reads its own.
    sLastError.clear();
    bool bOk = h.tif && choose(h.tif) && ReadCurrentPage(h.tif, pPage);
    // An error message fails the read even if every call reported success, since libtiff may
    // report damage and still carry on.
    if (!sLastError.empty())
        bOk = false;
    if (pError)
        *pError = sLastError;
    return bOk;
}

} // namespace

bool ReadPage(const std::string &path, int iPage, PAGEVIEW *pPage, std::string *pError) {
    auto choose = [iPage](TIFF *tif) { return TIFFSetDirectory(tif, static_cast<tdir_t>(iPage)) == 1; };
    return ReadChosenPage(path, choose, pPage, pError);
}

bool ReadPageAt(const std::string &path, uint64_t qwOffset, PAGEVIEW *pPage, std::string *pError) {
    // The offset is that of the directory itself, which need not be linked from the main chain.
    auto choose = [qwOffset](TIFF *tif) { return TIFFSetSubDirectory(tif, qwOffset) == 1; };
    return ReadChosenPage(path, choose, pPage, pError);
}

std::vector<uint8_t> ReadFileBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

bool ShowsImages(const std::string &path, int nFirst, const std::vector<TESTIMAGE> &images,
                 std::string *pWhy) {
    const int nPages = CountPages(path);
    // The exact count also catches pages left over after the expected ones.
    if (nPages != nFirst + static_cast<int>(images.size())) {
        *pWhy = path + ": " + std::to_string(nPages) + " pages";
        return false;
    }
    for (size_t i = 0; i < images.size(); ++i) {
        const int iPage = nFirst + static_cast<int>(i);
        PAGEVIEW page;
        if (!ReadPage(path, iPage, &page)) {
            *pWhy = path + ": page " + std::to_string(iPage) + " unreadable";
            return false;
        }
        const TESTIMAGE &img = images[i];
        for (int32_t y = 0; y < img.nHeight; ++y)
            for (int32_t x = 0; x < img.nWidth; ++x)
                if (page.adwPixels.at(static_cast<size_t>(y * img.nWidth + x)) != ShownColor(img, x, y)) {
                    *pWhy = path + ": page " + std::to_string(iPage) + " differs at " +
                            std::to_string(x) + "," + std::to_string(y);
                    return false;
                }
    }
    return true;
}
