// The PNM reader: PBM, PGM and PPM, plain (text) and raw, with any maximum up to 65535, every
// image of a stream in turn. Grey images become 8-bit palette images over a grey ramp; PBM's 1
// (black) becomes the filter's 0.
#include <sys/stat.h>

#include <cctype>
#include <cstring>

#include "host/image.h"

namespace {

// Skips blanks and comments; returns the next character, EOF at the end.
int SkipSpace(FILE *fp) {
    int ch = std::getc(fp);
    while (ch != EOF) {
        if (ch == '#') {
            while (ch != EOF && ch != '\n' && ch != '\r')
                ch = std::getc(fp);
        } else if (!std::isspace(ch)) {
            return ch;
        } else {
            ch = std::getc(fp);
        }
    }
    return EOF;
}

// Reads a decimal number up to 2^31 - 1 after blanks and comments.
bool ReadNumber(FILE *fp, uint32_t &value) {
    int ch = SkipSpace(fp);
    if (ch == EOF || !std::isdigit(ch))
        return false;
    value = 0;
    while (ch != EOF && std::isdigit(ch)) {
        value = value * 10 + static_cast<uint32_t>(ch - '0');
        if (value > 0x7FFFFFFF / 10)
            return false;
        ch = std::getc(fp);
    }
    if (ch != EOF)
        std::ungetc(ch, fp);
    return true;
}

uint8_t Scale(uint32_t value, uint32_t maxval) {
    return static_cast<uint8_t>((value * 255 + maxval / 2) / maxval);
}

// The next sample of a plain file; PBM samples are single digits that need no blank between.
bool ReadPlainSample(HostImage &img, uint32_t &value) {
    if (img.format != kFormatPbm)
        return ReadNumber(img.file.get(), value);
    int ch = SkipSpace(img.file.get());
    if (ch != '0' && ch != '1')
        return false;
    value = static_cast<uint32_t>(ch - '0');
    return true;
}

uint32_t Samples(const HostImage &img) { return img.format == kFormatPpm ? 3 : 1; }

// One sample of a raw row: one byte, or two (most significant first) above a maximum of 255.
uint32_t RawSample(const HostImage &img, uint32_t i) {
    const uint8_t *p = img.fileRow.data();
    return img.maxval > 255 ? static_cast<uint32_t>(p[2 * i] << 8 | p[2 * i + 1]) : p[i];
}

// Stores sample i of a row (in the file's order: grey, or red, green, blue) in the filter's row.
void PutSample(const HostImage &img, uint8_t *out, uint32_t i, uint32_t value) {
    if (img.format == kFormatPbm) {
        if (value == 0) // PBM 0 is white, the filter's 1
            out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    } else if (img.format == kFormatPgm) {
        out[i] = Scale(value, img.maxval);
    } else {
        out[i - i % 3 + 2 - i % 3] = Scale(value, img.maxval); // red, green, blue to B, G, R
    }
}

bool MatchesPnm(const uint8_t *head, size_t size) {
    return size >= 2 && head[0] == 'P' && head[1] >= '1' && head[1] <= '6';
}

// The magic number of the next image: the first at the stream's start, any later one after the
// blanks that may follow the image before it. 1, 0 at the stream's end, -1 on other bytes.
int ReadMagic(HostImage &img, std::string &why) {
    FILE *fp = img.file.get();
    int ch = std::getc(fp);
    while (img.pagesOpened > 0 && ch != EOF && std::isspace(ch))
        ch = std::getc(fp);
    if (ch == EOF && img.pagesOpened > 0)
        return 0;
    int magic = std::getc(fp);
    if (ch != 'P' || magic < '1' || magic > '6') {
        why = "bytes after image " + std::to_string(img.pagesOpened) + " are no PNM image";
        return -1;
    }
    img.plain = magic <= '3';
    int type = (magic - '1') % 3;
    img.format = type == 0 ? kFormatPbm : type == 1 ? kFormatPgm : kFormatPpm;
    return 1;
}

// The blank that ends a raw header; a comment there ends with the line's end, which counts as
// that blank, as netpbm reads it.
bool EndRawHeader(FILE *fp) {
    int ch = std::getc(fp);
    if (ch == '#') {
        while (ch != EOF && ch != '\n' && ch != '\r')
            ch = std::getc(fp);
    }
    return ch != EOF && std::isspace(ch);
}

void SetPnmSamples(HostImage &img) {
    if (img.format == kFormatPgm)
        HostSetGreyRamp(img);
    else if (img.format == kFormatPbm)
        HostSetBilevel(img);
    else
        img.source.samples = kSamplesBgr;
}

// A raw image cut short shows before the run where the file's size tells.
bool CheckRawSize(const HostImage &img, std::string &why) {
    struct stat st {};
    off_t at = ftello(img.file.get());
    if (img.plain || at < 0 || fstat(fileno(img.file.get()), &st) != 0 || !S_ISREG(st.st_mode))
        return true;
    uint64_t need = static_cast<uint64_t>(at) + static_cast<uint64_t>(img.fileStride) * img.height;
    if (static_cast<uint64_t>(st.st_size) >= need)
        return true;
    why = "the file ends inside its pixel rows (truncated): " + std::to_string(st.st_size) +
          " bytes of " + std::to_string(need);
    return false;
}

int OpenPnmPage(HostImage &img, std::string &why) {
    if (int magic = ReadMagic(img, why); magic <= 0)
        return magic;
    FILE *fp = img.file.get();
    if (!ReadNumber(fp, img.width) || !ReadNumber(fp, img.height) ||
        (img.format != kFormatPbm && !ReadNumber(fp, img.maxval)) ||
        (!img.plain && !EndRawHeader(fp))) {
        why = "the PNM header is damaged or truncated";
        return -1;
    }
    if (img.width == 0 || img.height == 0 || img.maxval == 0) {
        why = "the PNM header gives a zero width, height or maximum";
        return -1;
    }
    if (img.maxval > 65535) {
        why = "the maximum value " + std::to_string(img.maxval) + " is above 65535 (damaged)";
        return -1;
    }
    // From a pipe nothing checks the declared size against the input's length before the row
    // buffer is made.
    if (!HostCheckSides(img, why))
        return -1;
    SetPnmSamples(img);
    uint32_t perSample = img.maxval > 255 ? 2 : 1;
    img.fileStride =
        img.format == kFormatPbm ? (img.width + 7) / 8 : img.width * Samples(img) * perSample;
    if (!CheckRawSize(img, why))
        return -1;
    img.fileRow.assign(img.fileStride, 0);
    img.kind = kRowPnm;
    return 1;
}

bool ReadPnmRow(HostImage &img, uint8_t *out, std::string &why) {
    uint32_t count = img.width * Samples(img);
    if (img.format == kFormatPbm)
        std::memset(out, 0, (img.width + 7) / 8);
    if (!img.plain) {
        if (std::fread(img.fileRow.data(), 1, img.fileStride, img.file.get()) != img.fileStride) {
            why = "the file ends inside its pixel rows (truncated)";
            return false;
        }
    }
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t value = 0;
        if (!img.plain) {
            value = img.format == kFormatPbm ? (img.fileRow[i / 8] >> (7 - i % 8)) & 1
                                             : RawSample(img, i);
        } else if (!ReadPlainSample(img, value)) {
            why = "the samples end early or are not numbers (truncated or damaged)";
            return false;
        }
        if (value > img.maxval) {
            why = "a sample of " + std::to_string(value) + " is above the maximum value " +
                  std::to_string(img.maxval) + " (damaged)";
            return false;
        }
        PutSample(img, out, i, value);
    }
    return true;
}

} // namespace

const HostReader kHostReaderPnm = {"PNM", MatchesPnm, false, OpenPnmPage, ReadPnmRow};
