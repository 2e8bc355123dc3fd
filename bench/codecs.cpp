// The codec interface against libtiff's encoders: each case's rows, packed top-down in memory,
// coded as one strip by vavevar_encode and by libtiff's TIFFWriteEncodedStrip into a TIFF held
// in memory, so that neither pays for a file. Our strip is checked first: wrapped by libtiff's
// raw-strip writing and decoded by libtiff, it must give back every row.
#include "codecs.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <tiffio.h>
#include <vavevar_codec.h>

#include "timing.h"

namespace {

// A TIFF file in memory, for libtiff's client interface.
struct MEMFILE {
    std::vector<uint8_t> ab;
    // Reads and writes both start here and move it on; it may stand past the end of ab, where
    // ReadMem gives 0 bytes.
    uint64_t qwPos = 0;
};

MEMFILE *FileOf(thandle_t h) { return static_cast<MEMFILE *>(h); }

tmsize_t ReadMem(thandle_t h, void *lpBuf, tmsize_t n) {
    MEMFILE *f = FileOf(h);
    // A read is cut to what is left, so one at or past the end returns 0 rather than failing.
    const uint64_t qwLeft = f->qwPos < f->ab.size() ? f->ab.size() - f->qwPos : 0;
    const auto nRead = static_cast<tmsize_t>(std::min<uint64_t>(qwLeft, uint64_t(n)));
    std::memcpy(lpBuf, f->ab.data() + f->qwPos, size_t(nRead));
    f->qwPos += uint64_t(nRead);
    return nRead;
}

tmsize_t WriteMem(thandle_t h, void *lpBuf, tmsize_t n) {
    MEMFILE *f = FileOf(h);
    // The buffer only ever grows here. A write past the end, after a seek, leaves a gap that
    // resize() fills with zeros, and a write inside the file overwrites bytes without changing its
    // size.
    if (f->qwPos + uint64_t(n) > f->ab.size())
        f->ab.resize(f->qwPos + uint64_t(n));
    std::memcpy(f->ab.data() + f->qwPos, lpBuf, size_t(n));
    f->qwPos += uint64_t(n);
    return n;
}

toff_t SeekMem(thandle_t h, toff_t off, int whence) {
    MEMFILE *f = FileOf(h);
    // toff_t is unsigned, so a step backwards arrives as a huge number, and the sum wraps round to
    // the right position.
    f->qwPos = whence == SEEK_SET ? off : whence == SEEK_CUR ? f->qwPos + off : f->ab.size() + off;
    return f->qwPos;
}

// Nothing is freed: the MEMFILE belongs to the caller, who reads its bytes or opens it again after
// TIFFClose.
int CloseMem(thandle_t) { return 0; }
toff_t SizeMem(thandle_t h) { return FileOf(h)->ab.size(); }
// Returning 0 says that the file cannot be mapped, so libtiff goes through ReadMem instead.
int MapNone(thandle_t, void **, toff_t *) { return 0; }
void UnmapNone(thandle_t, void *, toff_t) {}

TIFF *OpenMem(MEMFILE *f, const char *lpszMode) {
    // Only the position goes back to the start; the bytes stay. That lets CheckOurs open for
    // reading what it has just written, but a caller who reuses a MEMFILE for a new file has to
    // clear ab first.
    f->qwPos = 0;
    return TIFFClientOpen("memory", lpszMode, f, ReadMem, WriteMem, SeekMem, CloseMem, SizeMem,
                          MapNone, UnmapNone);
}

uint32_t BitsPerPixel(const CODECCASE &c) { return c.pImg->wBitCount; }
uint32_t RowBytes(const CODECCASE &c) { return PackedRowBytes(*c.pImg); }

// Our flags for what libtiff writes by default: Group 3 with fill bits and RTC, Group 4 with
// EOFB; WhiteIsZero rows hold black as 1.
uint32_t OurFlags(const CODECCASE &c) {
    uint32_t dwFlags = c.wPhotometric == PHOTOMETRIC_MINISWHITE ? VAVEVAR_BLACK_IS_1 : 0;
    if (c.wCompression == COMPRESSION_CCITTFAX3)
        dwFlags |= VAVEVAR_BYTE_ALIGN | VAVEVAR_RTC;
    if (c.wCompression == COMPRESSION_CCITTFAX4)
        dwFlags |= VAVEVAR_EOFB;
    if (c.wPredictor == 2)
        dwFlags |= VAVEVAR_PREDICTOR;
    return dwFlags;
}

bool SetTags(TIFF *tif, const CODECCASE &c) {
    // 24 bits a pixel are three samples of 8 bits; other depths are a single sample of that many
    // bits.
    const bool bRgb = c.pImg->wBitCount == 24;
    bool bOk = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(c.pImg->nWidth)) &&
               TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(c.pImg->nHeight)) &&
               TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bRgb ? 8 : c.pImg->wBitCount) &&
               TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, bRgb ? 3 : 1) &&
               TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
               TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, c.wPhotometric) &&
               TIFFSetField(tif, TIFFTAG_COMPRESSION, c.wCompression) &&
               TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(c.pImg->nHeight));
    // This tag and the predictor's belong to libtiff's codecs, which register them when the
    // compression is set, so they have to come after TIFFTAG_COMPRESSION.
    if (c.wCompression == COMPRESSION_CCITTFAX3)
        bOk = bOk && TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, GROUP3OPT_FILLBITS);
    // Predictor 1 is the default and is left unset, since a codec without a predictor does not
    // know the tag and setting it would fail.
    if (c.wPredictor != 1)
        bOk = bOk && TIFFSetField(tif, TIFFTAG_PREDICTOR, c.wPredictor);
    return bOk;
}

std::vector<uint8_t> PackedRows(const CODECCASE &c) {
    const uint32_t dwRow = RowBytes(c);
    // The product is taken in size_t, so a large image does not overflow 32 bits.
    std::vector<uint8_t> ab(size_t(dwRow) * uint32_t(c.pImg->nHeight));
    for (int32_t y = 0; y < c.pImg->nHeight; ++y)
        std::memcpy(ab.data() + size_t(dwRow) * uint32_t(y), c.pSamples->rows[size_t(y)], dwRow);
    return ab;
}

int64_t EncodeOurs(const CODECCASE &c, const std::vector<uint8_t> &rows, std::vector<uint8_t> &out) {
    return vavevar_encode(c.wCompression, OurFlags(c), uint32_t(c.pImg->nWidth),
                          uint32_t(c.pImg->nHeight), BitsPerPixel(c), rows.data(),
                          ptrdiff_t(RowBytes(c)), out.data(), out.size());
}

// libtiff's strip of the rows, into a file in memory; the rows may be changed (its predictor
// works in place).
bool EncodePeer(const CODECCASE &c, std::vector<uint8_t> &rows, MEMFILE *pFile) {
    TIFF *tif = OpenMem(pFile, "w");
    if (tif == nullptr)
        return false;
    // The count of rows in a strip is the image's height, so strip 0 is the whole image and one
    // call codes it.
    const bool bOk = SetTags(tif, c) && TIFFWriteEncodedStrip(tif, 0, rows.data(), tmsize_t(rows.size())) >= 0;
    // Closing writes out the directory, so pFile is a complete TIFF only from here on, and the
    // caller's clock covers that too.
    TIFFClose(tif);
    return bOk;
}

// The padding bits of a one-bit row's last byte are not pixels.
bool SameRows(const CODECCASE &c, const uint8_t *a, const uint8_t *b) {
    const uint32_t dwRow = RowBytes(c);
    // A 10-pixel one-bit row in 2 bytes has 16 - 10 = 6 padding bits, and the mask is 0xC0: only
    // the last byte's top two bits count. With 24-bit pixels there is no padding and the mask is
    // 0xFF.
    const uint32_t dwPadBits = dwRow * 8 - uint32_t(c.pImg->nWidth) * BitsPerPixel(c);
    const auto bLastMask = uint8_t(0xFF << dwPadBits);
    for (int32_t y = 0; y < c.pImg->nHeight; ++y) {
        const size_t at = size_t(dwRow) * uint32_t(y);
        if (std::memcmp(a + at, b + at, dwRow - 1) != 0 ||
            ((a[at + dwRow - 1] ^ b[at + dwRow - 1]) & bLastMask) != 0)
            return false;
    }
    return true;
}

// Our strip written raw into a TIFF by libtiff and decoded by it: the rows must come back.
bool CheckOurs(const CODECCASE &c, const std::vector<uint8_t> &rows, const uint8_t *lpStrip,
               int64_t nBytes) {
    MEMFILE file;
    TIFF *tif = OpenMem(&file, "w");
    if (tif == nullptr)
        return false;
    bool bOk = SetTags(tif, c) &&
               TIFFWriteRawStrip(tif, 0, const_cast<uint8_t *>(lpStrip), tmsize_t(nBytes)) == nBytes;
    // The file must be closed before it is opened for reading, as the directory that describes the
    // strip is written by then.
    TIFFClose(tif);
    tif = bOk ? OpenMem(&file, "r") : nullptr;
    if (tif == nullptr)
        return false;
    std::vector<uint8_t> decoded(rows.size());
    // A short or failed decode returns another number than the full size, so it fails before the
    // rows are compared.
    bOk = TIFFReadEncodedStrip(tif, 0, decoded.data(), tmsize_t(decoded.size())) ==
              tmsize_t(decoded.size()) &&
          SameRows(c, rows.data(), decoded.data());
    TIFFClose(tif);
    return bOk;
}

// Both encoders, in an order that alternates from run to run.
bool TimeCase(CODECCASE &c, int nReps) {
    const std::vector<uint8_t> rows = PackedRows(c);
    const size_t nBound = vavevar_encode_bound(c.wCompression, OurFlags(c), uint32_t(c.pImg->nWidth),
                                               uint32_t(c.pImg->nHeight), BitsPerPixel(c));
    if (nBound == 0)
        return false;
    // The buffer has the bound's size and serves every run, so no allocation of ours falls inside
    // the timed part.
    std::vector<uint8_t> out(nBound);
    // This untimed run gives the strip that is checked and the length that each timed run has to
    // match.
    const int64_t nOurs = EncodeOurs(c, rows, out);
    if (nOurs <= 0 || !CheckOurs(c, rows, out.data(), nOurs))
        return false;
    c.qwOurBytes = uint64_t(nOurs);
    std::vector<uint8_t> peerRows;
    MEMFILE peer;
    for (int i = 0; i < nReps; ++i)
        for (int nTurn = 0; nTurn < 2; ++nTurn) {
            // Run 0 times ours and then libtiff, run 1 libtiff and then ours, so neither always
            // has the caches the other left.
            if ((nTurn + i) % 2 == 0) {
                const double t0 = Seconds();
                const bool bOk = EncodeOurs(c, rows, out) == nOurs;
                c.adOurs.push_back(Seconds() - t0);
                if (!bOk)
                    return false;
                continue;
            }
            // libtiff's predictor changes the rows in place, so each run needs a fresh copy, made
            // before the clock starts.
            peerRows = rows;
            peer.ab.clear();
            // Room is set aside up front so that WriteMem need not move the buffer while timed,
            // unless the file outgrows twice the rows and 64 KB more.
            peer.ab.reserve(2 * rows.size() + 65536);
            const double t0 = Seconds();
            const bool bOk = EncodePeer(c, peerRows, &peer);
            c.adPeer.push_back(Seconds() - t0);
            if (!bOk)
                return false;
            // This is the whole file with its header and directory, while qwOurBytes counts the
            // strip alone.
            c.qwPeerBytes = peer.ab.size();
        }
    return true;
}

} // namespace

// The pointer returned stays valid for the life of the program, as it points into the static
// table.
const char *SchemeName(uint16_t wCompression, uint16_t wPredictor) {
    struct NAMED {
        int nCompression;
        std::string sPlain, sPredicted;
    };
    // The labels of the library's table of schemes, made once.
    static const std::vector<NAMED> kNames = [] {
        std::vector<NAMED> names;
        // The library's table has no count: a null scheme ends it.
        for (size_t i = 0; const vavevar_scheme *scheme = vavevar_scheme_at(i); ++i)
            names.push_back({scheme->compression, scheme->label, std::string(scheme->label) + "+pred"});
        return names;
    }();
    for (const NAMED &named : kNames) {
        if (named.nCompression == wCompression)
            return (wPredictor == 2 ? named.sPredicted : named.sPlain).c_str();
    }
    return "unknown";
}

// The big page's PrintSpeed hands this figure to MeetsBar as well, so a change here reaches both
// tables.
double SpeedBar(uint16_t wCompression) {
    const bool bHigher = wCompression == COMPRESSION_LZW || wCompression == COMPRESSION_CCITTRLE ||
                         wCompression == COMPRESSION_CCITTFAX3;
    return bHigher ? 2.2 : 2.0;
}

int RunCodecCases(std::vector<CODECCASE> &cases, int nReps) {
    // Every case is timed before the table starts, so a failure ends the part with no rows
    // printed.
    for (CODECCASE &c : cases)
        if (!TimeCase(c, nReps)) {
            std::fprintf(stderr, "bench: codec case %s %s failed\n", c.sName.c_str(), SchemeName(c.wCompression, c.wPredictor));
            return -1;
        }
    std::printf("\nthe codec interface: vavevar_encode against libtiff's TIFFWriteEncodedStrip into a "
                "file in memory, the image as one strip; each of our strips decoded by libtiff and "
                "equal to its rows\n");
    std::printf("%-20s %-8s | %9s %8s %10s | %9s %8s %10s | %6s | bar\n", "case", "scheme", "ours ms",
                "MB/s", "bytes", "libtiff", "MB/s", "bytes", "ratio");
    int nMissed = 0;
    for (const CODECCASE &c : cases) {
        const double dOurs = Median(c.adOurs), dPeer = Median(c.adPeer);
        // Megabytes are those of the packed rows before coding, the same for both encoders.
        const double dMb = double(RowBytes(c)) * c.pImg->nHeight / 1e6;
        // With equal input, the ratio of throughputs is the inverse ratio of times: 30 ms for
        // libtiff over 12 ms for ours is 2.5x, which meets a bar of 2.2.
        const double dRatio = dPeer / dOurs;
        const bool bMet = dRatio >= SpeedBar(c.wCompression);
        nMissed += bMet ? 0 : 1;
        std::printf("%-20s %-8s | %9.2f %8.0f %10llu | %9.2f %8.0f %10llu | %5.2fx | %s\n",
                    c.sName.c_str(), SchemeName(c.wCompression, c.wPredictor), dOurs * 1e3, dMb / dOurs,
                    (unsigned long long)c.qwOurBytes, dPeer * 1e3, dMb / dPeer,
                    (unsigned long long)c.qwPeerBytes, dRatio, bMet ? "met" : "MISSED");
    }
    return nMissed;
}
