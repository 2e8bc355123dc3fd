// The TIFF reader: every directory of the file one page, through libtiff. Contiguous images of
// bilevel, grey, palette and RGB samples are read row by row (a row of tiles at a time when
// tiled); every other layout that libtiff can render (separate planes, CMYK, YCbCr, Lab, ...)
// passes through its RGBA reader a strip or a row of tiles at a time.
#include <tiffio.h>

#include <cmath>
#include <cstdarg>
#include <cstring>

#include "host/image.h"

namespace {

// How a page's rows are read and converted.
enum TiffRowKind : uint8_t {
    kTiffBilevel, // 1-bit grey without alpha: the bits, white as 1
    kTiffGrey,    // 2- to 16-bit grey, with its alpha: 8-bit
    kTiffPalette, // 1- to 8-bit palette: 4- or 8-bit indices
    kTiffRgb,     // 8- or 16-bit RGB, with its alpha: 8-bit
    kTiffRgba,    // libtiff's RGBA rendering, a band of rows at a time
};

enum TiffAlpha : uint8_t { kAlphaNone, kAlphaAssociated, kAlphaUnassociated };

// The raster of one band is given a bound: a strip or row of tiles larger than this is refused.
constexpr uint64_t kMaxBandBytes = 1ull << 30;

struct TiffState {
    TIFF *tif = nullptr;
    std::string error; // the first error libtiff reported since it was cleared
    TiffRowKind kind = kTiffRgba;
    uint16_t bits = 0, samples = 0;
    bool minIsWhite = false;
    TiffAlpha alpha = kAlphaNone;
    TIFFRGBAImage rgba{};
    bool rgbaBegun = false;
    // kTiffRgba: one band of rows, from its top. Left uninitialised: it is only read where
    // libtiff has rendered, and pages that a damaged file never fills stay unbacked.
    std::unique_ptr<uint32_t[]> raster;
    uint32_t bandRows = 0, bandTop = 0, bandFilled = 0;
    // A tiled page read row by row: a row of tiles as whole rows, and one tile.
    std::vector<uint8_t> tileBand, tile;
    uint32_t tileWidth = 0, tileLength = 0;
};

// Ends what the last page needed.
void EndPage(TiffState &st) {
    if (st.rgbaBegun)
        TIFFRGBAImageEnd(&st.rgba);
    st.rgbaBegun = false;
    st.raster.reset();
    st.tileBand = {};
    st.tile = {};
    st.tileWidth = st.tileLength = 0;
}

void DeleteState(void *p) {
    auto *st = static_cast<TiffState *>(p);
    EndPage(*st);
    if (st->tif != nullptr)
        TIFFClose(st->tif);
    delete st;
}

int KeepError(TIFF *, void *user, const char *, const char *fmt, va_list ap) {
    auto *st = static_cast<TiffState *>(user);
    if (st->error.empty()) {
        char text[512];
        std::vsnprintf(text, sizeof text, fmt, ap);
        st->error = text;
    }
    return 1;
}

// Warnings (unknown tags, odd but readable fields) change nothing that is read.
int DropWarning(TIFF *, void *, const char *, const char *, va_list) { return 1; }

tmsize_t ReadProc(thandle_t h, void *buf, tmsize_t size) {
    return static_cast<tmsize_t>(
        std::fread(buf, 1, static_cast<size_t>(size), static_cast<FILE *>(h)));
}
tmsize_t WriteProc(thandle_t, void *, tmsize_t) { return 0; }
toff_t SeekProc(thandle_t h, toff_t off, int whence) {
    FILE *fp = static_cast<FILE *>(h);
    if (fseeko(fp, static_cast<off_t>(off), whence) != 0)
        return static_cast<toff_t>(-1);
    return static_cast<toff_t>(ftello(fp));
}
int CloseProc(thandle_t) { return 0; } // the file belongs to the image record
toff_t SizeProc(thandle_t h) {
    FILE *fp = static_cast<FILE *>(h);
    off_t at = ftello(fp);
    fseeko(fp, 0, SEEK_END);
    off_t end = ftello(fp);
    fseeko(fp, at, SEEK_SET);
    return static_cast<toff_t>(end);
}
int MapProc(thandle_t, void **, toff_t *) { return 0; }
void UnmapProc(thandle_t, void *, toff_t) {}

std::string Damaged(TiffState &st, const char *fallback) {
    std::string why = st.error.empty()
                          ? std::string(fallback)
                          : "the TIFF file is damaged or unreadable (libtiff: " + st.error + ")";
    st.error.clear();
    return why;
}

TiffState *OpenTiff(HostImage &img, std::string &why) {
    auto *st = new TiffState;
    img.decoder = std::shared_ptr<void>(st, DeleteState);
    TIFFOpenOptions *opts = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(opts, KeepError, st);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, DropWarning, st);
    st->tif = TIFFClientOpenExt(img.path.c_str(), "rm", img.file.get(), ReadProc, WriteProc,
                                SeekProc, CloseProc, SizeProc, MapProc, UnmapProc, opts);
    TIFFOpenOptionsFree(opts);
    if (st->tif == nullptr) {
        why = Damaged(*st, "the TIFF file could not be opened");
        return nullptr;
    }
    return st;
}

bool MatchesTiff(const uint8_t *head, size_t size) {
    bool ii = head[0] == 'I' && head[1] == 'I' && size >= 4 && head[3] == 0;
    bool mm = head[0] == 'M' && head[1] == 'M' && size >= 4 && head[2] == 0;
    uint8_t version = size >= 4 ? head[ii ? 2 : 3] : 0;
    return (ii || mm) && (version == 42 || version == 43);
}

// Pels per metre from a resolution in its unit; 0 without an absolute unit or a sane value.
int32_t PelsPerMeter(float res, uint16_t unit) {
    double perMetre = unit == RESUNIT_INCH         ? res / 0.0254
                      : unit == RESUNIT_CENTIMETER ? res * 100.0
                                                   : 0.0;
    return std::isfinite(perMetre) && perMetre > 0 && perMetre < 2e9
               ? static_cast<int32_t>(std::lround(perMetre))
               : 0;
}

void ReadProfileAndOrientation(HostImage &img, TIFF *tif) {
    uint32_t length = 0;
    void *profile = nullptr;
    if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &length, &profile) == 1 && profile != nullptr)
        img.iccProfile.assign(static_cast<uint8_t *>(profile), static_cast<uint8_t *>(profile) + length);
    TIFFGetField(tif, TIFFTAG_ORIENTATION, &img.orientation);
}

void ReadResolution(HostImage &img, TIFF *tif) {
    float x = 0, y = 0;
    uint16_t unit = RESUNIT_INCH;
    TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
    if (TIFFGetField(tif, TIFFTAG_XRESOLUTION, &x) == 1)
        img.xPelsPerMeter = PelsPerMeter(x, unit);
    if (TIFFGetField(tif, TIFFTAG_YRESOLUTION, &y) == 1)
        img.yPelsPerMeter = PelsPerMeter(y, unit);
}

// The first extra sample, when it is alpha, is composited; other extra samples are ignored.
TiffAlpha AlphaOf(TIFF *tif) {
    uint16_t count = 0;
    uint16_t *types = nullptr;
    if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &types) != 1 || count == 0)
        return kAlphaNone;
    return types[0] == EXTRASAMPLE_ASSOCALPHA   ? kAlphaAssociated
           : types[0] == EXTRASAMPLE_UNASSALPHA ? kAlphaUnassociated
                                                : kAlphaNone;
}

// The ColorMap's 16-bit entries become 8-bit by their high byte, except in a map whose entries
// are all below 256, written 8-bit by mistake, which is taken as it is (as libtiff renders it).
bool ReadColorMap(HostImage &img, TIFF *tif, uint16_t bits, std::string &why) {
    uint16_t *map[3] = {};
    if (TIFFGetField(tif, TIFFTAG_COLORMAP, &map[0], &map[1], &map[2]) != 1) {
        why = "the palette image has no colour map (damaged)";
        return false;
    }
    uint32_t count = 1u << bits;
    int shift = 0;
    for (int c = 0; c < 3; ++c)
        for (uint32_t i = 0; i < count; ++i)
            shift = map[c][i] > 255 ? 8 : shift;
    std::vector<RGBQUAD> &palette = img.source.palette;
    palette.assign(bits == 8 ? 256 : 16, RGBQUAD{0, 0, 0, 0});
    for (uint32_t i = 0; i < count; ++i)
        palette[i] = RGBQUAD{static_cast<uint8_t>(map[2][i] >> shift),
                                 static_cast<uint8_t>(map[1][i] >> shift),
                                 static_cast<uint8_t>(map[0][i] >> shift), 0};
    return true;
}

bool AcceptedBits(uint16_t bits) {
    return bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16;
}

// The row kind of a page with contiguous samples, or kTiffRgba when libtiff's RGBA reader must
// render it.
TiffRowKind StreamedKind(const TiffState &st, uint16_t photometric) {
    bool grey = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
    if (grey && AcceptedBits(st.bits))
        return st.bits == 1 && st.samples == 1 ? kTiffBilevel
               : st.bits == 1                  ? kTiffRgba
                                               : kTiffGrey;
    if (photometric == PHOTOMETRIC_PALETTE && st.bits <= 8 && AcceptedBits(st.bits) &&
        st.samples == 1)
        return kTiffPalette;
    if (photometric == PHOTOMETRIC_RGB && (st.bits == 8 || st.bits == 16) && st.samples >= 3)
        return kTiffRgb;
    return kTiffRgba;
}

// The most bytes that one stored byte decodes to, for the schemes whose bound is known (a
// PackBits run of 2 bytes gives 128; an LZW code of 9 to 12 bits stands for at most 4096
// bytes; Deflate's longest match is 258 bytes for a bit or so); 0 where none is.
uint64_t MostDecodedPerByte(uint16_t compression) {
    switch (compression) {
    case COMPRESSION_NONE:
        return 1;
    case COMPRESSION_PACKBITS:
        return 64;
    case COMPRESSION_LZW:
        return 4096;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
        return 1032;
    default:
        return 0;
    }
}

// Whether the page's strips or tiles hold bytes enough for its pixels: a file that declares a
// vast page over a few stored bytes is refused before its rows are sized, rather than read as
// a page of nothing.
bool HoldsItsPixels(TiffState &st, const HostImage &img, uint16_t compression, std::string &why) {
    const uint64_t most = MostDecodedPerByte(compression);
    if (most == 0)
        return true;
    const bool tiled = TIFFIsTiled(st.tif);
    const uint32_t pieces = tiled ? TIFFNumberOfTiles(st.tif) : TIFFNumberOfStrips(st.tif);
    uint64_t stored = 0;
    for (uint32_t i = 0; i < pieces; ++i)
        stored += TIFFGetStrileByteCount(st.tif, i);
    // What the pixels fill decoded: every tile whole, or every row of every plane.
    uint16_t planar = PLANARCONFIG_CONTIG;
    TIFFGetFieldDefaulted(st.tif, TIFFTAG_PLANARCONFIG, &planar);
    const uint64_t planes = planar == PLANARCONFIG_SEPARATE ? st.samples : 1;
    const uint64_t needed = tiled ? pieces * TIFFTileSize64(st.tif)
                                  : planes * TIFFVStripSize64(st.tif, img.height);
    if (stored * most >= needed)
        return true;
    why = "the TIFF page's strips hold " + std::to_string(stored) +
          " bytes, too few for its pixels (damaged or truncated)";
    return false;
}

bool BeginRgba(TiffState &st, HostImage &img, std::string &why) {
    char emsg[1024] = {};
    // Stopping at the first error: a strip cut short fails the page instead of leaving it blank.
    if (TIFFRGBAImageOK(st.tif, emsg) != 1 || TIFFRGBAImageBegin(&st.rgba, st.tif, 1, emsg) != 1) {
        why = std::string("libtiff cannot render this page: ") + emsg;
        return false;
    }
    st.rgbaBegun = true;
    // Rows come as stored, from the first; the orientation tag is not applied.
    st.rgba.req_orientation = st.rgba.orientation;
    uint32_t rows = 0;
    if (TIFFIsTiled(st.tif))
        TIFFGetField(st.tif, TIFFTAG_TILELENGTH, &rows);
    else
        TIFFGetFieldDefaulted(st.tif, TIFFTAG_ROWSPERSTRIP, &rows);
    // A whole strip is decoded to reach any row of it, so a band is a strip (or a row of tiles):
    // an image stored in one strip costs its whole raster.
    st.bandRows = rows == 0 || rows > img.height ? img.height : rows;
    uint64_t bytes = 4ull * st.bandRows * img.width;
    if (bytes > kMaxBandBytes) {
        why = "the page's strips or tiles are too large to read (" + std::to_string(bytes >> 20) +
              " MB a band); store it in smaller strips";
        return false;
    }
    st.raster = std::make_unique_for_overwrite<uint32_t[]>(static_cast<size_t>(bytes / 4));
    st.bandTop = 0;
    st.bandFilled = 0;
    img.source.samples = kSamplesBgra; // libtiff's rendering is premultiplied
    img.source.alpha = kAlphaPremultiplied;
    return true;
}

bool BeginTileBand(TiffState &st, uint64_t rowBytes, std::string &why) {
    TIFFGetField(st.tif, TIFFTAG_TILEWIDTH, &st.tileWidth);
    TIFFGetField(st.tif, TIFFTAG_TILELENGTH, &st.tileLength);
    uint64_t tileBytes = TIFFTileSize64(st.tif);
    uint64_t bandBytes = rowBytes * st.tileLength;
    if (st.tileWidth == 0 || st.tileLength == 0 || tileBytes == 0 || bandBytes > kMaxBandBytes ||
        tileBytes > kMaxBandBytes) {
        why = Damaged(st, "the TIFF page's tiles have no sane size (damaged or too large)");
        return false;
    }
    st.tileBand.assign(static_cast<size_t>(bandBytes), 0);
    st.tile.assign(static_cast<size_t>(tileBytes), 0);
    return true;
}

// Sets up the streamed reading of the page: the depth, palette and the row buffer.
bool BeginStream(TiffState &st, HostImage &img, uint16_t photometric, std::string &why) {
    st.minIsWhite = photometric == PHOTOMETRIC_MINISWHITE;
    st.alpha = st.samples > (st.kind == kTiffGrey ? 1 : 3) ? AlphaOf(st.tif) : kAlphaNone;
    HostSource &source = img.source;
    source.alpha = st.alpha == kAlphaAssociated ? kAlphaPremultiplied : kAlphaStraight;
    const bool alpha = st.alpha != kAlphaNone;
    if (st.kind == kTiffPalette) {
        source.samples = kSamplesIndexed;
        source.indexBits = st.bits == 8 ? 8 : 4;
        if (!ReadColorMap(img, st.tif, st.bits, why))
            return false;
    } else if (st.kind == kTiffBilevel) {
        HostSetBilevel(img);
    } else if (st.kind == kTiffGrey) {
        if (alpha)
            source.samples = kSamplesGreyAlpha;
        else
            HostSetGreyRamp(img);
    } else {
        source.samples = alpha ? kSamplesBgra : kSamplesBgr;
    }
    uint64_t size = TIFFScanlineSize64(st.tif);
    if (size == 0 || size > 64ull << 20) {
        why = Damaged(st, "the TIFF page's rows have no sane size (damaged)");
        return false;
    }
    img.fileRow.assign(static_cast<size_t>(size), 0);
    return !TIFFIsTiled(st.tif) || BeginTileBand(st, size, why);
}

bool CheckSamples(TiffState &st, std::string &why) {
    uint16_t format = SAMPLEFORMAT_UINT;
    TIFFGetFieldDefaulted(st.tif, TIFFTAG_SAMPLEFORMAT, &format);
    if (format == SAMPLEFORMAT_IEEEFP || format == SAMPLEFORMAT_COMPLEXIEEEFP)
        why = "floating-point samples are not read; convert the image to 8 or 16 bits";
    else if (format == SAMPLEFORMAT_INT || format == SAMPLEFORMAT_COMPLEXINT)
        why = "signed integer samples are not read; convert the image to unsigned samples";
    return why.empty();
}

// Describes the current directory as the page, and readies its rows.
int DescribePage(TiffState &st, HostImage &img, std::string &why) {
    TIFF *tif = st.tif;
    uint16_t photometric = 0, planar = PLANARCONFIG_CONTIG, compression = COMPRESSION_NONE;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &img.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &img.height);
    if (img.width == 0 || img.height == 0) {
        why = "the TIFF page has no pixels (a zero width or length)";
        return -1;
    }
    // Before anything is sized by the page.
    if (!HostCheckSides(img, why))
        return -1;
    if (!CheckSamples(st, why))
        return -1;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &st.bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &st.samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    ReadResolution(img, tif);
    ReadProfileAndOrientation(img, tif);
    if (!HoldsItsPixels(st, img, compression, why))
        return -1;
    // JPEG's own decoder turns YCbCr into RGB, which then streams as RGB rows.
    if (compression == COMPRESSION_JPEG && photometric == PHOTOMETRIC_YCBCR &&
        TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB) == 1)
        photometric = PHOTOMETRIC_RGB;
    st.kind = planar == PLANARCONFIG_CONTIG ? StreamedKind(st, photometric) : kTiffRgba;
    bool ready =
        st.kind == kTiffRgba ? BeginRgba(st, img, why) : BeginStream(st, img, photometric, why);
    return ready ? 1 : -1;
}

int OpenTiffPage(HostImage &img, std::string &why) {
    TiffState *st =
        img.pagesOpened == 0 ? OpenTiff(img, why) : static_cast<TiffState *>(img.decoder.get());
    if (st == nullptr)
        return -1;
    if (img.pagesOpened > 0) {
        EndPage(*st);
        st->error.clear();
        if (TIFFReadDirectory(st->tif) != 1) {
            if (st->error.empty())
                return 0;
            why = Damaged(*st, "");
            return -1;
        }
    }
    return DescribePage(*st, img, why);
}

uint32_t Sample(const uint8_t *row, uint32_t i, uint16_t bits) {
    if (bits == 16) {
        uint16_t v;
        std::memcpy(&v, row + 2 * static_cast<size_t>(i), 2); // libtiff gives native order
        return v;
    }
    if (bits == 8)
        return row[i];
    uint32_t bit = i * bits;
    return (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
}

// A sample widened or narrowed to 8 bits as libtiff renders it, so that a page gives the same
// pixels whichever way it is read: 16-bit colour samples rounded from v * 255 / 65535, 16-bit
// grey by the high byte, fewer bits scaled exactly.
uint8_t Eight(uint32_t v, uint16_t bits, bool grey) {
    if (bits == 16 && grey)
        return static_cast<uint8_t>(v >> 8);
    uint32_t max = (1u << bits) - 1;
    return static_cast<uint8_t>((v * 255 + max / 2) / max);
}

// Grey, or blue, green and red, in 8 bits; then the alpha sample when the page has one.
void ConvertStreamed(const TiffState &st, const HostImage &img, const uint8_t *in, uint8_t *out) {
    const uint32_t n = st.samples;
    const bool grey = st.kind == kTiffGrey;
    const uint32_t colours = grey ? 1 : 3;
    const bool alpha = st.alpha != kAlphaNone;
    for (uint32_t x = 0; x < img.width; ++x) {
        uint8_t *px = out + static_cast<size_t>(x) * (colours + (alpha ? 1 : 0));
        if (grey) {
            uint8_t g = Eight(Sample(in, x * n, st.bits), st.bits, true);
            px[0] = st.minIsWhite ? 255 - g : g;
        } else {
            for (uint32_t c = 0; c < 3; ++c)
                px[2 - c] = Eight(Sample(in, x * n + c, st.bits), st.bits, false);
        }
        if (alpha)
            px[colours] = Eight(Sample(in, x * n + colours, st.bits), st.bits, grey);
    }
}

void ConvertIndexed(const TiffState &st, const HostImage &img, const uint8_t *in, uint8_t *out) {
    if (st.kind == kTiffBilevel) {
        uint32_t bytes = (img.width + 7) / 8;
        for (uint32_t i = 0; i < bytes; ++i)
            out[i] = st.minIsWhite ? static_cast<uint8_t>(~in[i]) : in[i];
        if (img.width % 8 != 0)
            out[bytes - 1] &= static_cast<uint8_t>(0xFF00 >> (img.width % 8));
    } else if (st.bits == 8 || st.bits == 4) {
        std::memcpy(out, in, (img.width * st.bits + 7) / 8);
    } else {
        std::memset(out, 0, (img.width + 1) / 2);
        for (uint32_t x = 0; x < img.width; ++x)
            out[x / 2] |= static_cast<uint8_t>(Sample(in, x, st.bits) << (x % 2 == 0 ? 4 : 0));
    }
}

// The next band of libtiff's rendering: premultiplied RGBA, rows from the band's top.
bool FillBand(TiffState &st, HostImage &img, std::string &why) {
    st.bandTop = img.nextRow;
    st.bandFilled = std::min(st.bandRows, img.height - img.nextRow);
    st.rgba.row_offset = static_cast<int>(st.bandTop);
    st.rgba.col_offset = 0;
    if (TIFFRGBAImageGet(&st.rgba, st.raster.get(), img.width, st.bandFilled) != 1) {
        why = Damaged(st, "libtiff could not decode the page's pixels (damaged)");
        return false;
    }
    return true;
}

bool ReadRgbaRow(TiffState &st, HostImage &img, uint8_t *out, std::string &why) {
    if (img.nextRow >= st.bandTop + st.bandFilled && !FillBand(st, img, why))
        return false;
    const uint32_t *px =
        st.raster.get() + static_cast<size_t>(img.nextRow - st.bandTop) * img.width;
    for (uint32_t x = 0; x < img.width; ++x) {
        uint8_t *bgra = out + 4 * static_cast<size_t>(x);
        bgra[0] = static_cast<uint8_t>(TIFFGetB(px[x]));
        bgra[1] = static_cast<uint8_t>(TIFFGetG(px[x]));
        bgra[2] = static_cast<uint8_t>(TIFFGetR(px[x]));
        bgra[3] = static_cast<uint8_t>(TIFFGetA(px[x]));
    }
    return true;
}

// Decodes the row of tiles that begins at the row, as whole rows of the image.
bool FillTileBand(TiffState &st, HostImage &img, std::string &why) {
    const size_t rowBytes = img.fileRow.size();
    const size_t tileRow = static_cast<size_t>(TIFFTileRowSize64(st.tif));
    const uint32_t rows = std::min(st.tileLength, img.height - img.nextRow);
    for (uint32_t x = 0, i = 0; x < img.width; x += st.tileWidth, ++i) {
        if (TIFFReadTile(st.tif, st.tile.data(), x, img.nextRow, 0, 0) < 0) {
            why = Damaged(st, "libtiff could not decode a tile (damaged)");
            return false;
        }
        const size_t at = i * tileRow;
        const size_t bytes = std::min(tileRow, rowBytes - std::min(at, rowBytes));
        for (uint32_t r = 0; r < rows; ++r)
            std::memcpy(st.tileBand.data() + r * rowBytes + at, st.tile.data() + r * tileRow,
                        bytes);
    }
    return true;
}

// The next stored row of a page read row by row.
const uint8_t *NextStoredRow(TiffState &st, HostImage &img, std::string &why) {
    if (st.tileLength != 0) {
        uint32_t inBand = img.nextRow % st.tileLength;
        if (inBand == 0 && !FillTileBand(st, img, why))
            return nullptr;
        return st.tileBand.data() + inBand * img.fileRow.size();
    }
    if (TIFFReadScanline(st.tif, img.fileRow.data(), img.nextRow, 0) != 1) {
        why = Damaged(st, "libtiff could not decode a row (damaged)");
        return nullptr;
    }
    return img.fileRow.data();
}

bool ReadTiffRow(HostImage &img, uint8_t *out, std::string &why) {
    auto &st = *static_cast<TiffState *>(img.decoder.get());
    if (st.kind == kTiffRgba)
        return ReadRgbaRow(st, img, out, why);
    const uint8_t *row = NextStoredRow(st, img, why);
    if (row == nullptr)
        return false;
    if (st.kind == kTiffGrey || st.kind == kTiffRgb)
        ConvertStreamed(st, img, row, out);
    else
        ConvertIndexed(st, img, row, out);
    return true;
}

} // namespace

const HostReader kHostReaderTiff = {"TIFF", MatchesTiff, true, OpenTiffPage, ReadTiffRow};
