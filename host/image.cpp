// Opening an input by its contents (a file, or standard input, which is never sought in), moving
// from page to page, and what is done to every reader's rows alike before the filter has them:
// transparency laid on white, and the two ways a grey or colour page becomes a 1-bit one, a
// luminance threshold and error diffusion.
#include "host/image.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr RGBQUAD kBlack = {0, 0, 0, 0};
constexpr RGBQUAD kWhite = {255, 255, 255, 0};

constexpr const HostReader *kReaders[] = {&kHostReaderBmp, &kHostReaderPnm, &kHostReaderPng,
                                          &kHostReaderJpeg, &kHostReaderTiff, &kHostReaderGif};

const HostReader *FindReader(const uint8_t *head, size_t size) {
    for (const HostReader *reader : kReaders) {
        if (reader->matches(head, size))
            return reader;
    }
    return nullptr;
}

// A stream that gives back the bytes already read from a pipe to tell its kind, then the rest.
struct Replay {
    std::unique_ptr<FILE, HostFileCloser> source;
    uint8_t head[kHostSniffBytes];
    size_t size, at;
};

ssize_t ReadReplay(void *cookie, char *buf, size_t size) {
    auto *replay = static_cast<Replay *>(cookie);
    if (replay->at < replay->size) {
        size_t n = std::min(size, replay->size - replay->at);
        std::memcpy(buf, replay->head + replay->at, n);
        replay->at += n;
        return static_cast<ssize_t>(n);
    }
    size_t n = std::fread(buf, 1, size, replay->source.get());
    return n == 0 && std::ferror(replay->source.get()) ? -1 : static_cast<ssize_t>(n);
}

int CloseReplay(void *cookie) {
    delete static_cast<Replay *>(cookie);
    return 0;
}

// Copies the whole stream into a nameless temporary file, for a reader that seeks.
FILE *Spool(FILE *stream, std::string &why) {
    FILE *tmp = std::tmpfile();
    if (tmp == nullptr) {
        why = std::string("no temporary file to hold the input: ") + std::strerror(errno);
        return nullptr;
    }
    char buf[64 * 1024];
    size_t n;
    bool ok = true;
    while (ok && (n = std::fread(buf, 1, sizeof buf, stream)) > 0)
        ok = std::fwrite(buf, 1, n, tmp) == n;
    ok = ok && !std::ferror(stream) && std::fflush(tmp) == 0;
    if (!ok || fseeko(tmp, 0, SEEK_SET) != 0) {
        why = std::string("the input could not be copied to a temporary file: ") +
              std::strerror(errno != 0 ? errno : EIO);
        std::fclose(tmp);
        return nullptr;
    }
    return tmp;
}

// Puts the input back to its start after its first bytes were read: a seekable file is sought
// back; a pipe becomes a stream that gives those bytes again, copied to a temporary file when the
// reader seeks.
bool Restart(HostImage &img, const uint8_t *head, size_t size, bool seekable, std::string &why) {
    if (seekable) {
        if (fseeko(img.file.get(), 0, SEEK_SET) == 0)
            return true;
        why = std::strerror(errno);
        return false;
    }
    auto *replay = new Replay{std::move(img.file), {}, size, 0};
    std::memcpy(replay->head, head, size);
    FILE *stream = fopencookie(replay, "rb", {ReadReplay, nullptr, nullptr, CloseReplay});
    if (stream == nullptr) {
        delete replay;
        why = std::strerror(errno);
        return false;
    }
    img.file.reset(stream);
    if (!img.reader->seeks)
        return true;
    FILE *spooled = Spool(stream, why);
    img.file.reset(spooled);
    return spooled != nullptr;
}

FILE *OpenInputFile(const char *path) {
    if (std::strcmp(path, "-") != 0)
        return std::fopen(path, "rb");
    int fd = dup(STDIN_FILENO);
    FILE *fp = fd >= 0 ? fdopen(fd, "rb") : nullptr;
    if (fp == nullptr && fd >= 0)
        close(fd);
    return fp;
}

// Clears what belongs to a page, keeping the input.
void ResetPage(HostImage &img) {
    HostImage fresh;
    fresh.path = std::move(img.path);
    fresh.file = std::move(img.file);
    fresh.reader = img.reader;
    fresh.decoder = std::move(img.decoder);
    fresh.pagesOpened = img.pagesOpened;
    fresh.options = img.options;
    img = std::move(fresh);
}

std::vector<RGBQUAD> GreyRamp() {
    std::vector<RGBQUAD> ramp;
    for (int i = 0; i < 256; ++i) {
        uint8_t v = static_cast<uint8_t>(i);
        ramp.push_back(RGBQUAD{v, v, v, 0});
    }
    return ramp;
}

bool HasAlpha(const HostSource &source) {
    return source.samples == kSamplesGreyAlpha || source.samples == kSamplesBgra;
}

// The depth of the source once its transparency is laid on white.
uint16_t OpaqueBits(const HostSource &source) {
    switch (source.samples) {
    case kSamplesBilevel:
        return 1;
    case kSamplesIndexed:
        return source.indexBits;
    case kSamplesGreyAlpha:
        return 8;
    default:
        return 24;
    }
}

size_t SourceRowBytes(const HostImage &img) {
    const size_t width = img.width;
    switch (img.source.samples) {
    case kSamplesGreyAlpha:
        return 2 * width;
    case kSamplesBgra:
        return 4 * width;
    default:
        return (width * OpaqueBits(img.source) + 7) / 8;
    }
}

// A value seen through alpha a over white, rounded.
uint8_t OnWhite(uint32_t v, uint32_t a, HostAlpha alpha) {
    uint32_t seen = alpha == kAlphaPremultiplied ? v + 255 - a : (v * a + 255 * (255 - a) + 127) / 255;
    return static_cast<uint8_t>(seen > 255 ? 255 : seen);
}

// The page that the source makes once its transparency is laid on white.
void SetOpaquePage(HostImage &img) {
    const HostSource &source = img.source;
    img.bitCount = OpaqueBits(source);
    img.palette.clear();
    if (source.samples == kSamplesBilevel) {
        img.palette = {kBlack, kWhite};
    } else if (source.samples == kSamplesGreyAlpha) {
        img.palette = GreyRamp();
    } else if (source.samples == kSamplesIndexed) {
        img.palette = source.palette;
        for (size_t i = 0; i < source.paletteAlpha.size() && i < img.palette.size(); ++i) {
            RGBQUAD &q = img.palette[i];
            const uint8_t a = source.paletteAlpha[i];
            q = RGBQUAD{OnWhite(q.rgbBlue, a, kAlphaStraight), OnWhite(q.rgbGreen, a, kAlphaStraight),
                        OnWhite(q.rgbRed, a, kAlphaStraight), 0};
        }
    }
}

// A row with alpha, laid on white: grey and alpha to grey, or blue, green, red and alpha to blue,
// green, red.
void LayRowOnWhite(const HostImage &img, const uint8_t *in, uint8_t *out) {
    const uint32_t colours = img.source.samples == kSamplesBgra ? 3 : 1;
    const HostAlpha alpha = img.source.alpha;
    for (uint32_t x = 0; x < img.width; ++x) {
        const uint8_t *px = in + static_cast<size_t>(x) * (colours + 1);
        for (uint32_t c = 0; c < colours; ++c)
            out[static_cast<size_t>(x) * colours + c] = OnWhite(px[c], px[colours], alpha);
    }
}

// The luminance of pixel x of an opaque row, before it is made 1-bit.
int PixelLuma(const HostImage &img, const uint8_t *in, uint32_t x) {
    const uint16_t bits = OpaqueBits(img.source);
    if (bits == 24) {
        const uint8_t *px = in + 3 * static_cast<size_t>(x);
        return HostLuma(px[2], px[1], px[0]);
    }
    if (bits == 8)
        return img.indexLuma[in[x]];
    return img.indexLuma[(in[x / 2] >> (x % 2 == 0 ? 4 : 0)) & 0x0F];
}

void SetWhite(uint8_t *out, uint32_t x) { out[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8)); }

void ThresholdRow(const HostImage &img, const uint8_t *in, uint8_t *out) {
    for (uint32_t x = 0; x < img.width; ++x) {
        if (PixelLuma(img, in, x) >= img.options.threshold)
            SetWhite(out, x);
    }
}

// Floyd-Steinberg error diffusion, each row in the other direction than the row before. Errors
// are summed in sixteenths: 7 to the next pixel of the row, 3, 5 and 1 to the three below it
// (behind, under, ahead). One row of sums serves: the slot of a pixel is read before the sums
// for the row below overwrite it, and its two outer neighbours take what falls off the edges.
void DitherRow(HostImage &img, const uint8_t *in, uint8_t *out) {
    const bool rightward = img.nextRow % 2 == 0;
    const int32_t step = rightward ? 1 : -1;
    int32_t *sums = img.errors.data() + 1;
    int32_t ahead = 0;  // for this row's next pixel
    int32_t behind = 0; // for the pixel below the last one
    int32_t under = 0;  // for the pixel below this one
    for (uint32_t i = 0; i < img.width; ++i) {
        const int32_t x = rightward ? static_cast<int32_t>(i) : static_cast<int32_t>(img.width - 1 - i);
        const int32_t carried = sums[x] + ahead;
        const int32_t level = PixelLuma(img, in, static_cast<uint32_t>(x)) +
                              (carried >= 0 ? (carried + 8) / 16 : -((8 - carried) / 16));
        const bool white = level >= 128;
        if (white)
            SetWhite(out, static_cast<uint32_t>(x));
        const int32_t error = level - (white ? 255 : 0);
        ahead = 7 * error;
        sums[x - step] = behind + 3 * error;
        behind = under + 5 * error;
        under = error;
    }
    const int32_t last = rightward ? static_cast<int32_t>(img.width) - 1 : 0;
    sums[last] = behind;
    sums[last + step] = under;
}

// Whether the page is made 1-bit from a source of more bits.
bool MadeBilevel(const HostImage &img) {
    return img.bitCount == 1 && img.source.samples != kSamplesBilevel;
}

// Reads the page's next row at the depth given to the filter: the source's row, laid on white
// when it has alpha, made 1-bit when asked.
bool ReadRow(HostImage &img, uint8_t *out, std::string &why) {
    const bool alpha = HasAlpha(img.source);
    const bool bilevel = MadeBilevel(img);
    uint8_t *opaque = bilevel ? img.opaqueRow.data() : out;
    uint8_t *source = alpha ? img.sourceRow.data() : opaque;
    if (!img.reader->readRow(img, source, why))
        return false;
    if (alpha)
        LayRowOnWhite(img, source, opaque);
    if (bilevel) {
        std::memset(out, 0, (img.width + 7) / 8);
        if (img.options.bilevel == kBilevelDither)
            DitherRow(img, opaque, out);
        else
            ThresholdRow(img, opaque, out);
    }
    ++img.nextRow;
    return true;
}

// Makes the opaque page a 1-bit one whose rows are made from rows of its own depth.
void MakeBilevel(HostImage &img) {
    img.opaqueRow.assign((img.width * img.bitCount + 7) / 8, 0);
    img.indexLuma.clear();
    for (const RGBQUAD &q : img.palette)
        img.indexLuma.push_back(static_cast<uint8_t>(HostLuma(q.rgbRed, q.rgbGreen, q.rgbBlue)));
    if (img.options.bilevel == kBilevelDither)
        img.errors.assign(img.width + 2, 0);
    img.bitCount = 1;
    img.palette = {kBlack, kWhite};
}

// Readies the page that the reader opened for the filter: checked against what the filter and
// the limit take, then given the depth and palette that the options ask for.
bool PreparePage(HostImage &img, std::string &why) {
    if (!HostCheckSides(img, why))
        return false;
    SetOpaquePage(img);
    if (HasAlpha(img.source))
        img.sourceRow.assign(SourceRowBytes(img), 0);
    if (img.options.bilevel != kBilevelNone && img.bitCount != 1)
        MakeBilevel(img);
    return true;
}

} // namespace

int HostLuma(int red, int green, int blue) {
    return (299 * red + 587 * green + 114 * blue + 500) / 1000;
}

bool HostOpenImage(const char *path, const HostReadOptions &options, HostImage &img,
                   std::string &why) {
    img.path = path;
    img.options = options;
    img.file.reset(OpenInputFile(path));
    if (!img.file) {
        why = std::strerror(errno);
        return false;
    }
    // Told before anything is read: a failed seek on a pipe may lose buffered bytes.
    bool seekable = lseek(fileno(img.file.get()), 0, SEEK_CUR) >= 0;
    uint8_t head[kHostSniffBytes] = {};
    size_t size = std::fread(head, 1, sizeof head, img.file.get());
    if (size < 2) {
        why = "the input is too short to be an image";
        return false;
    }
    img.reader = FindReader(head, size);
    if (img.reader == nullptr) {
        why = "not an image of a kind that vavevar reads (";
        for (const HostReader *reader : kReaders)
            why += std::string(reader == kReaders[0] ? "" : ", ") + reader->name;
        why += ")";
        return false;
    }
    if (!Restart(img, head, size, seekable, why))
        return false;
    int opened = HostNextPage(img, why);
    if (opened == 0)
        why = std::string("the ") + img.reader->name + " input holds no image";
    return opened == 1;
}

int HostNextPage(HostImage &img, std::string &why) {
    ResetPage(img);
    int opened = img.reader->openPage(img, why);
    if (opened == 1 && !PreparePage(img, why))
        return -1;
    if (opened == 1)
        ++img.pagesOpened;
    return opened;
}

void HostSetGreyRamp(HostImage &img) {
    img.source.samples = kSamplesIndexed;
    img.source.indexBits = 8;
    img.source.palette = GreyRamp();
}

void HostSetBilevel(HostImage &img) { img.source.samples = kSamplesBilevel; }

bool HostCheckSides(const HostImage &img, std::string &why) {
    constexpr uint32_t kMaxSide = 65535; // pixels each way that a TIFF page of the filter holds
    const std::string size = std::to_string(img.width) + " x " + std::to_string(img.height);
    if (img.width > kMaxSide || img.height > kMaxSide) {
        why = "the image is " + size + " pixels; the filter takes 1 to 65535 each way";
        return false;
    }
    const uint64_t pixels = uint64_t{img.width} * img.height;
    if (pixels <= img.options.maxPixels)
        return true;
    why = "the image is " + size + " pixels (" + std::to_string(pixels) +
          "), more than the limit of " + std::to_string(img.options.maxPixels) +
          "; --max-pixels N raises it for images that are meant to be so large";
    return false;
}

uint32_t HostRowStride(const HostImage &img) { return (img.width * img.bitCount + 31) / 32 * 4; }

bool HostReadBlock(HostImage &img, uint32_t rows, uint8_t *block, uint32_t stride,
                   std::string &why) {
    const bool bmp = img.format == kFormatBmp;
    // A bottom-up BMP stores the block's rows in the filter's order already, and is read so,
    // unless its rows must come from the top down to be dithered.
    if (bmp && img.bottomUp && img.options.bilevel != kBilevelDither) {
        if (!HostSeekBmpBlock(img, rows, why))
            return false;
        for (uint32_t i = 0; i < rows; ++i) {
            if (!ReadRow(img, block + static_cast<size_t>(i) * stride, why))
                return false;
        }
        return true;
    }
    // Every other input comes top-down and fills the block from its last slot.
    for (uint32_t i = 0; i < rows; ++i) {
        if (bmp && !HostSeekBmpBlock(img, 1, why))
            return false;
        if (!ReadRow(img, block + static_cast<size_t>(rows - 1 - i) * stride, why))
            return false;
    }
    return true;
}

uint16_t HostExifOrientation(const uint8_t *exif, size_t size) {
    constexpr uint16_t kOrientationTag = 274;
    if (size < 8 || exif[0] != exif[1] || (exif[0] != 'I' && exif[0] != 'M'))
        return 0;
    const bool intel = exif[0] == 'I';
    auto number = [&](size_t at, size_t bytes) {
        uint32_t v = 0;
        for (size_t i = 0; i < bytes; ++i)
            v |= uint32_t{exif[at + i]} << 8 * (intel ? i : bytes - 1 - i);
        return v;
    };
    const uint32_t ifd = number(4, 4);
    if (ifd > size - 2)
        return 0;
    const uint32_t entries = number(ifd, 2);
    for (uint32_t i = 0; i < entries && ifd + 2 + 12 * uint64_t{i + 1} <= size; ++i) {
        const size_t entry = ifd + 2 + 12 * size_t{i};
        if (number(entry, 2) == kOrientationTag && number(entry + 2, 2) == 3 && number(entry + 4, 4) == 1)
            return static_cast<uint16_t>(number(entry + 8, 2));
    }
    return 0;
}

int HostCountPages(const char *path, const HostReadOptions &options, std::string &why) {
    HostImage img;
    if (!HostOpenImage(path, options, img, why))
        return -1;
    int pages = 0;
    for (int opened = 1; opened == 1; opened = HostNextPage(img, why)) {
        ++pages;
        const uint32_t stride = HostRowStride(img);
        std::vector<uint8_t> row(stride);
        while (img.nextRow < img.height) {
            if (!HostReadBlock(img, 1, row.data(), stride, why))
                return -1;
        }
    }
    return why.empty() ? pages : -1;
}
