// The benchmark's writers (libtiff, plain write(); the filter is driven by the test host's job
// runner) and the decode check of every file they write.
#include "writers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <tiffio.h>
#include <vavevar_codec.h>
#include <unistd.h>
#include <vector>

namespace {

// Fills in the tags that libtiff needs before the first scanline, and gives false as soon as a
// call fails, because the && chains skip the rest. The colour map is built in the caller's vector
// *pMap, which stays untouched for other photometrics.
bool SetPeerTags(TIFF *tif, const TESTIMAGE &img, const WRITEPLAN &plan,
                 std::vector<uint16_t> *pMap) {
    const bool bRgb = img.wBitCount == 24;
    bool bOk = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(img.nWidth)) &&
               TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(img.nHeight)) &&
               TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bRgb ? 8 : img.wBitCount) &&
               TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, bRgb ? 3 : 1) &&
               TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
               TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, plan.wPeerPhotometric) &&
               TIFFSetField(tif, TIFFTAG_COMPRESSION, plan.wCompression);
    // Group 3 options and the predictor belong to a codec, so libtiff accepts them only once the
    // compression tag above has selected that codec.
    if (plan.wCompression == COMPRESSION_CCITTFAX3)
        bOk = bOk && TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, GROUP3OPT_FILLBITS);
    if (plan.wPredictor != 1)
        bOk = bOk && TIFFSetField(tif, TIFFTAG_PREDICTOR, plan.wPredictor);
    if (plan.wPeerPhotometric == PHOTOMETRIC_PALETTE) {
        // TIFF wants the map by planes, not by entries: for 8 bits n is 256, with red at 0 to 255,
        // green at 256 to 511 and blue at 512 to 767.
        const uint32_t n = 1u << img.wBitCount;
        pMap->resize(3 * n);
        for (uint32_t i = 0; i < n; ++i) {
            // Multiplying by 257 spreads 8 bits evenly over 16: 0x80 becomes 0x8080 and 0xFF
            // becomes 0xFFFF. CheckColorMap expects exactly this scaling.
            const uint32_t c = PaletteEntry(img, i);
            (*pMap)[i] = uint16_t((c >> 16) * 257);
            (*pMap)[n + i] = uint16_t((c >> 8 & 0xFF) * 257);
            (*pMap)[2 * n + i] = uint16_t((c & 0xFF) * 257);
        }
        bOk = bOk && TIFFSetField(tif, TIFFTAG_COLORMAP, pMap->data(), pMap->data() + n,
                                  pMap->data() + 2 * n);
    }
    // The default strip size is worked out from the scanline size, so width, bits and samples per
    // pixel must already be set.
    return bOk && TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
}

// Returns an empty string when every entry matches, else the first difference. The three arrays
// belong to libtiff and must not be freed here.
std::string CheckColorMap(TIFF *tif, const TESTIMAGE &img) {
    uint16_t *red, *green, *blue;
    if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue))
        return "no colour map";
    for (uint32_t i = 0; i < 1u << img.wBitCount; ++i) {
        const uint32_t c = PaletteEntry(img, i);
        if (red[i] != (c >> 16) * 257 || green[i] != (c >> 8 & 0xFF) * 257 ||
            blue[i] != (c & 0xFF) * 257)
            return "colour map entry " + std::to_string(i) + " differs";
    }
    return "";
}

// Returns the first mismatch as text, or an empty string. The photometric expected is a parameter
// of its own, not plan.wPeerPhotometric, so a file with another photometric can be checked against
// the same plan.
std::string CheckTags(TIFF *tif, const TESTIMAGE &img, const WRITEPLAN &plan,
                      uint16_t wPhotometric) {
    uint32_t dwWidth = 0, dwHeight = 0;
    uint16_t wCompressionRead = 0, wPhotometricRead = 0, wPredictorRead = 1;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &dwWidth);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &dwHeight);
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &wCompressionRead);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &wPhotometricRead);
    if (wCompressionRead == COMPRESSION_LZW) // libtiff knows the tag only for its codecs
        TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &wPredictorRead);
    if (dwWidth != uint32_t(img.nWidth) || dwHeight != uint32_t(img.nHeight))
        return "size " + std::to_string(dwWidth) + " x " + std::to_string(dwHeight);
    // The message names what the file turned out to be, so a plan that asks for BigTIFF reports "a
    // classic file".
    if ((TIFFIsBigTIFF(tif) != 0) != plan.bBigTiff)
        return plan.bBigTiff ? "a classic file" : "a BigTIFF file";
    if (wCompressionRead != plan.wCompression || wPhotometricRead != wPhotometric ||
        wPredictorRead != plan.wPredictor)
        return "compression " + std::to_string(wCompressionRead) + ", photometric " +
               std::to_string(wPhotometricRead) + ", predictor " + std::to_string(wPredictorRead);
    return wPhotometric == PHOTOMETRIC_PALETTE ? CheckColorMap(tif, img) : "";
}

// Compares whole bytes, so unused bits at the end of a row count too: a 1-bit row 10 pixels wide
// takes 2 bytes, and its last 6 bits must match as well.
std::string CheckRows(TIFF *tif, const TESTIMAGE &img, const SAMPLEROWS &samples) {
    const uint32_t dwBytes = PackedRowBytes(img);
    // TIFFReadScanline fills a full scanline, so this equality also keeps it within the row
    // buffer.
    if (uint64_t(TIFFScanlineSize64(tif)) != dwBytes)
        return "scanline size " + std::to_string(TIFFScanlineSize64(tif));
    std::vector<uint8_t> row(dwBytes);
    for (int32_t y = 0; y < img.nHeight; ++y) {
        if (TIFFReadScanline(tif, row.data(), uint32_t(y), 0) != 1)
            return "row " + std::to_string(y) + " does not decode";
        if (std::memcmp(row.data(), samples.rows[size_t(y)], dwBytes) != 0)
            return "row " + std::to_string(y) + " differs";
    }
    return "";
}

} // namespace

void BindBenchHost() {
    BindTestHost();
    TIFFSetWarningHandler(nullptr);
}

// Turns a plan into an options handle for the filter. Only departures from the defaults are
// entered, and 0 stands for no options at all.
uint16_t FilterOptions(const WRITEPLAN &plan, bool bSync, const char *lpszThreads) {
    std::map<std::string, std::string> options;
    const vavevar_scheme *lpScheme = nullptr;
    // Leaves lpScheme at the matching entry, or null when the list ends without one; the tests
    // below rely on that.
    for (size_t i = 0; (lpScheme = vavevar_scheme_at(i)) != nullptr; ++i)
        if (lpScheme->compression == plan.wCompression)
            break;
    if (lpScheme != nullptr && plan.wCompression != COMPRESSION_NONE)
        options["COMPRESS"] = "ON";
    if (lpScheme != nullptr && lpScheme->option_word != nullptr)
        options["TIFF_COMPRESS"] = lpScheme->option_word;
    if (plan.wPredictor != 1)
        options["TIFF_PREDICTOR"] = std::to_string(plan.wPredictor);
    if (!bSync)
        options["TIFF_SYNC"] = "OFF";
    if (lpszThreads != nullptr)
        options["TIFF_THREADS"] = lpszThreads;
    if (plan.bBigTiff)
        options["TIFF_BIGTIFF"] = "ON";
    if (options.empty())
        return 0;
    // One block for each set of options, made once: making blocks is no part of a timed job.
    static std::map<std::map<std::string, std::string>, uint16_t> mapHandles;
    // try_emplace inserts the placeholder 0 only for an unseen set of options, so MakeOptions runs
    // once for each set and later calls get the same handle.
    auto [found, bNew] = mapHandles.try_emplace(options, 0);
    if (bNew)
        found->second = MakeOptions(options);
    return found->second;
}

// Writes the rows top-down, stopping at the first failure; the handle is closed either way.
bool WriteWithLibtiff(const std::string &path, const TESTIMAGE &img, const SAMPLEROWS &samples,
                      const WRITEPLAN &plan) {
    TIFF *tif = TIFFOpen(path.c_str(), plan.bBigTiff ? "w8" : "w");
    if (tif == nullptr)
        return false;
    std::vector<uint16_t> colorMap;
    bool bOk = SetPeerTags(tif, img, plan, &colorMap);
    // With a predictor libtiff differences the caller's row in place, so it gets a copy.
    std::vector<uint8_t> abCopy(plan.wPredictor != 1 ? PackedRowBytes(img) : 0);
    for (int32_t y = 0; y < img.nHeight && bOk; ++y) {
        // The cast is there because TIFFWriteScanline takes a non-const pointer. With a predictor
        // the copy is refilled for each row, so the samples stay intact for a later CheckFile.
        auto *lpRow = const_cast<uint8_t *>(samples.rows[size_t(y)]);
        if (!abCopy.empty())
            lpRow = static_cast<uint8_t *>(std::memcpy(abCopy.data(), lpRow, abCopy.size()));
        bOk = TIFFWriteScanline(tif, lpRow, uint32_t(y), 0) == 1;
    }
    TIFFClose(tif);
    return bOk;
}

// Writes abBytes once when qwTotal is 0, else repeats them until qwTotal bytes are out: 10 bytes
// with a total of 25 go out as 10, 10 and 5, if kPlainCallBytes is at least 10.
bool WritePlain(const std::string &path, std::span<const uint8_t> abBytes, uint64_t qwTotal) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    const uint64_t qwEnd = qwTotal != 0 ? qwTotal : abBytes.size();
    // An empty span cannot fill a non-zero total, and would make the modulo below divide by zero;
    // with a total of 0 it just leaves an empty file.
    bool bOk = !abBytes.empty() || qwEnd == 0;
    for (uint64_t qwDone = 0; qwDone < qwEnd && bOk;) {
        const size_t iFrom = size_t(qwDone % abBytes.size());
        const size_t n =
            size_t(std::min<uint64_t>({kPlainCallBytes, abBytes.size() - iFrom, qwEnd - qwDone}));
        // A short write counts as a failure and is not resumed.
        bOk = write(fd, abBytes.data() + iFrom, n) == ssize_t(n);
        qwDone += n;
    }
    // close comes first in the condition so that the descriptor is released even after a failed
    // write.
    return close(fd) == 0 && bOk;
}

std::string CheckFile(const std::string &path, const TESTIMAGE &img, const SAMPLEROWS &samples,
                      const WRITEPLAN &plan, uint16_t wPhotometric) {
    TIFF *tif = TIFFOpen(path.c_str(), "rm"); // read, not mapped: a mapped file counts in RSS
    if (tif == nullptr)
        return "libtiff cannot open it";
    // Rows are read only once the tags agree, since CheckRows takes its height and row size from
    // img.
    std::string sProblem = CheckTags(tif, img, plan, wPhotometric);
    if (sProblem.empty())
        sProblem = CheckRows(tif, img, samples);
    TIFFClose(tif);
    return sProblem;
}
