// The JPEG reader, through libjpeg: grey becomes 8-bit over a grey ramp, YCbCr and RGB 24-bit,
// CMYK and YCCK 24-bit through R = (255 - C) * (255 - K) / 255 (and so for G with M, B with Y),
// the ink taken as stored inverted when Adobe's marker is present, as Adobe's programs write it.
// Rows are read one at a time; libjpeg's errors and the warnings that mean lost pixels come back
// as the cause of a failure, never on standard error.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
// After jpeglib.h, which it needs: the message codes of the warnings told apart.
#include <jerror.h>

#include "host/image.h"

namespace {

struct JpegError {
    jpeg_error_mgr mgr;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

struct JpegState {
    jpeg_decompress_struct cinfo{};
    JpegError error{};
    bool created = false;
    bool inverted = false;     // CMYK stored as 255 - ink, as Adobe's marker says
    std::vector<uint8_t> cmyk; // one CMYK row
};

void FreeJpegState(void *p) {
    auto *s = static_cast<JpegState *>(p);
    if (s->created)
        jpeg_destroy_decompress(&s->cinfo);
    delete s;
}

JpegState &State(HostImage &img) { return *static_cast<JpegState *>(img.decoder.get()); }

bool MatchesJpeg(const uint8_t *head, size_t size) {
    return size >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
}

[[noreturn]] void Fail(j_common_ptr cinfo) {
    auto *error = reinterpret_cast<JpegError *>(cinfo->err);
    error->mgr.format_message(cinfo, error->message);
    std::longjmp(error->jump, 1);
}

// A truncated or corrupt stream is only a warning to libjpeg, which fills the lost part with
// grey: here it fails the page, since the page would not show the image. Other warnings (a
// marker out of its usual place, extra bytes between markers) leave the pixels whole and are
// let pass silently.
void Warn(j_common_ptr cinfo, int level) {
    const int code = cinfo->err->msg_code;
    if (level < 0 && (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER ||
                      code == JWRN_HUFF_BAD_CODE || code == JWRN_MUST_RESYNC))
        Fail(cinfo);
}

// The steps that may longjmp back: kept apart, with nothing in them that needs destroying.
bool ReadJpegHeader(JpegState &s, FILE *file) {
    if (setjmp(s.error.jump) != 0)
        return false;
    jpeg_create_decompress(&s.cinfo);
    s.created = true;
    jpeg_stdio_src(&s.cinfo, file);
    // EXIF (for its Orientation) and the colour profile's pieces are kept as they are read.
    jpeg_save_markers(&s.cinfo, JPEG_APP0 + 1, 0xFFFF);
    jpeg_save_markers(&s.cinfo, JPEG_APP0 + 2, 0xFFFF);
    jpeg_read_header(&s.cinfo, TRUE);
    return true;
}

// The colour profile from its APP2 pieces, and the Orientation of the first EXIF marker.
bool ReadJpegExtras(JpegState &s, HostImage &img) {
    if (setjmp(s.error.jump) != 0)
        return false;
    JOCTET *profile = nullptr;
    unsigned int length = 0;
    if (jpeg_read_icc_profile(&s.cinfo, &profile, &length)) {
        img.iccProfile.assign(profile, profile + length);
        std::free(profile);
    }
    static constexpr uint8_t kExif[6] = {'E', 'x', 'i', 'f', 0, 0};
    for (jpeg_saved_marker_ptr m = s.cinfo.marker_list; m != nullptr; m = m->next) {
        if (m->marker == JPEG_APP0 + 1 && m->data_length > sizeof kExif &&
            std::memcmp(m->data, kExif, sizeof kExif) == 0) {
            img.orientation = HostExifOrientation(m->data + sizeof kExif, m->data_length - sizeof kExif);
            break;
        }
    }
    return true;
}

bool StartJpeg(JpegState &s) {
    if (setjmp(s.error.jump) != 0)
        return false;
    switch (s.cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
        break;
    case JCS_CMYK:
    case JCS_YCCK:
        s.cinfo.out_color_space = JCS_CMYK;
        break;
    default:
        s.cinfo.out_color_space = JCS_EXT_BGR;
        break;
    }
    // A progressive file is gathered whole here, into libjpeg's own coefficient buffers: it
    // costs memory in proportion to the image. A baseline one is decoded as its rows are read.
    jpeg_start_decompress(&s.cinfo);
    return true;
}

bool ReadScanline(JpegState &s, uint8_t *row) {
    if (setjmp(s.error.jump) != 0)
        return false;
    JSAMPROW rows[1] = {row};
    if (jpeg_read_scanlines(&s.cinfo, rows, 1) == 1)
        return true;
    // A stdio source never suspends: no line means that the data ended.
    std::snprintf(s.error.message, sizeof s.error.message, "the data ends early");
    return false;
}

int32_t PelsPerMeter(uint8_t unit, uint16_t density) {
    if (unit == 1)
        return static_cast<int32_t>((density * 10000 + 127) / 254); // per inch
    return unit == 2 ? density * 100 : 0;                           // per centimetre; or none
}

int OpenJpegPage(HostImage &img, std::string &why) {
    if (img.pagesOpened > 0)
        return 0; // a JPEG file holds one image
    auto *s = new JpegState;
    img.decoder = std::shared_ptr<void>(s, FreeJpegState);
    s->cinfo.err = jpeg_std_error(&s->error.mgr);
    s->error.mgr.error_exit = Fail;
    s->error.mgr.emit_message = Warn;
    if (!ReadJpegHeader(*s, img.file.get())) {
        why = std::string("the JPEG file cannot be read: ") + s->error.message;
        return -1;
    }
    // Checked before decoding starts, which for a progressive file sizes buffers by the image.
    img.width = s->cinfo.image_width;
    img.height = s->cinfo.image_height;
    if (!HostCheckSides(img, why))
        return -1;
    if (!ReadJpegExtras(*s, img) || !StartJpeg(*s)) {
        why = std::string("the JPEG file cannot be read: ") + s->error.message;
        return -1;
    }
    const jpeg_decompress_struct &c = s->cinfo;
    img.width = c.output_width;
    img.height = c.output_height;
    if (c.out_color_space == JCS_GRAYSCALE)
        HostSetGreyRamp(img);
    else
        img.source.samples = kSamplesBgr;
    if (c.out_color_space == JCS_CMYK) {
        s->inverted = c.saw_Adobe_marker;
        s->cmyk.resize(static_cast<size_t>(c.output_width) * 4);
    }
    if (c.saw_JFIF_marker) {
        img.xPelsPerMeter = PelsPerMeter(c.density_unit, c.X_density);
        img.yPelsPerMeter = PelsPerMeter(c.density_unit, c.Y_density);
    }
    return 1;
}

// (255 - ink) * (255 - black) / 255, rounded.
uint8_t Unink(uint32_t ink, uint32_t black) {
    return static_cast<uint8_t>(((255 - ink) * (255 - black) + 127) / 255);
}

void CmykToBgr(const JpegState &s, uint32_t width, uint8_t *out) {
    const uint8_t flip = s.inverted ? 0xFF : 0x00;
    for (size_t x = 0; x < width; ++x) {
        const uint8_t *px = s.cmyk.data() + 4 * x;
        const uint32_t k = px[3] ^ flip;
        out[3 * x + 2] = Unink(px[0] ^ flip, k);
        out[3 * x + 1] = Unink(px[1] ^ flip, k);
        out[3 * x + 0] = Unink(px[2] ^ flip, k);
    }
}

bool ReadJpegRow(HostImage &img, uint8_t *out, std::string &why) {
    JpegState &s = State(img);
    const bool cmyk = !s.cmyk.empty();
    if (!ReadScanline(s, cmyk ? s.cmyk.data() : out)) {
        why = "the JPEG data is damaged or truncated at row " + std::to_string(img.nextRow + 1) +
              ": " + s.error.message;
        return false;
    }
    if (cmyk)
        CmykToBgr(s, img.width, out);
    return true;
}

} // namespace

const HostReader kHostReaderJpeg = {"JPEG", MatchesJpeg, false, OpenJpegPage, ReadJpegRow};
