// The PNG and JPEG readers end to end: every PNG colour type and depth (interlaced, with tRNS,
// with alpha) and JPEG grey, colour, progressive and CMYK, each written through the tool and read
// back with libtiff, against what Pillow decodes from the same file (png_jpeg_images.py); their
// resolutions, standard input and damaged files.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdlib>

#include "tests/host/tooltest.h"

namespace {

struct ImageCase {
    const char *name; // file NAME.png or NAME.jpg, with NAME.rgb (and NAME.idx) beside it
    uint16_t bits;    // the depth the filter is given
};

constexpr ImageCase kPngCases[] = {
    {"grey1", 1},
    {"grey2", 8},
    {"grey4", 8},
    {"grey8", 8},
    {"grey8_trns", 8},
    {"grey16", 8},
    {"grey16_trns", 8},
    {"grey_alpha8", 8},
    {"grey_alpha16", 8},
    {"rgb8", 24},
    {"rgb8_trns", 24},
    {"rgb16", 24},
    {"rgba8", 24},
    {"rgba16", 24},
    {"palette1", 4},
    {"palette2", 4},
    {"palette4", 4},
    {"palette8", 8},
    {"palette2_trns", 4},
    {"palette8_trns", 8},
    {"grey1_interlaced", 1},
    {"palette4_interlaced", 4},
    {"rgba16_interlaced", 24},
    {"rgb8_interlaced", 24},
};
constexpr ImageCase kJpegCases[] = {
    {"jpeg_grey", 8},         {"jpeg_colour", 24}, {"jpeg_colour444", 24},
    {"jpeg_progressive", 24}, {"jpeg_cmyk", 24},   {"jpeg_cmyk_plain", 24},
};

// The images and their expectations, made once for all the tests.
const std::string &Images() {
    static const std::string dir = MakeImages("png_jpeg_images.py");
    return dir;
}

std::string ImagePath(const std::string &name) {
    return Images() + "/" + name + (name.starts_with("jpeg") ? ".jpg" : ".png");
}

const ImageCase &FindCase(const std::string &name) {
    for (const ImageCase &c : kPngCases)
        if (name == c.name)
            return c;
    for (const ImageCase &c : kJpegCases)
        if (name == c.name)
            return c;
    ADD_FAILURE() << "no case " << name;
    return kPngCases[0];
}

// What the page of a case must show: Pillow's colours, and the palette indices of a palette
// image (its own indices) or of a grey one (the grey level, over the ramp).
Fixture Expected(const ImageCase &c, uint32_t width, uint32_t height) {
    Fixture f;
    f.name = c.name;
    f.width = width;
    f.height = height;
    f.filterBits = c.bits;
    std::vector<uint8_t> rgb = ReadFile(Images() + "/" + c.name + ".rgb");
    std::vector<uint8_t> idx = ReadFile(Images() + "/" + c.name + ".idx");
    for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
        f.colours.push_back(Rgb{rgb[i], rgb[i + 1], rgb[i + 2]});
        f.indices.push_back(!idx.empty() ? idx[i / 3] : rgb[i]);
    }
    return f;
}

// The page the tool made of a case shows what Pillow decodes, at the expected depth.
void ExpectCase(const ImageCase &c, const std::string &tiff, const std::string &what) {
    std::vector<TiffPage> pages = ReadTiff(tiff);
    ASSERT_EQ(pages.size(), 1u) << what;
    EXPECT_EQ(pages[0].bits * pages[0].samples, c.bits) << what;
    Fixture f = Expected(c, pages[0].width, pages[0].height);
    ASSERT_EQ(f.colours.size(), size_t{pages[0].width} * pages[0].height) << what;
    ExpectPage(pages[0], f, f.colours, what);
}

using PngJpegTest = ToolTest;

TEST_F(PngJpegTest, EveryLayoutShowsWhatPillowDecodes) {
    std::vector<ImageCase> cases(std::begin(kPngCases), std::end(kPngCases));
    cases.insert(cases.end(), std::begin(kJpegCases), std::end(kJpegCases));
    for (const ImageCase &c : cases) {
        std::string out = Path(std::string(c.name) + ".tif");
        ToolRun run = RunTool({"-q", ImagePath(c.name), "-o", out});
        ASSERT_EQ(run.status, 0) << c.name << ": " << run.errors;
        EXPECT_EQ(run.errors, "") << c.name;
        ExpectCase(c, out, c.name);
    }
}

TEST_F(PngJpegTest, StandardInputReadsAsTheFileDoes) {
    for (const char *name :
         {"rgba16", "palette4", "rgba16_interlaced", "jpeg_progressive", "jpeg_cmyk"}) {
        const ImageCase &c = FindCase(name);
        std::string out = Path(std::string(c.name) + ".tif");
        std::string cmd = "cat " + ImagePath(c.name) + " | " + VAVEVAR_TOOL + " -q - -o " + out;
        int status = std::system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd;
        ExpectCase(c, out, std::string(c.name) + " from a pipe");
    }
}

TEST_F(PngJpegTest, ResolutionComesFromPhysAndJfif) {
    // JFIF density in dots per centimetre: the units byte and the two densities patched.
    std::vector<uint8_t> dpcm = ReadFile(ImagePath("jpeg_grey"));
    ASSERT_EQ(std::string(dpcm.begin() + 6, dpcm.begin() + 10), "JFIF");
    dpcm[13] = 2;
    dpcm[14] = dpcm[16] = 0;
    dpcm[15] = 40;
    dpcm[17] = 20;
    std::string dpcmPath = Path("dpcm.jpg");
    WriteFile(dpcmPath, dpcm);
    struct Case {
        std::string path;
        double xPerMetre, yPerMetre; // as the file gives it
    } cases[] = {
        {ImagePath("grey8"), 11811, 5906}, // Pillow's pHYs for 300 by 150 dpi
        {ImagePath("grey4"), 11811, 3937},
        {ImagePath("jpeg_grey"), 200 / 0.0254, 200 / 0.0254},
        {dpcmPath, 4000, 2000},
    };
    for (const Case &c : cases) {
        std::string out = Path("res.tif");
        ToolRun run = RunTool({"-q", "--force", c.path, "-o", out});
        ASSERT_EQ(run.status, 0) << c.path << ": " << run.errors;
        std::vector<TiffPage> pages = ReadTiff(out);
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_NEAR(pages[0].xres, c.xPerMetre * 0.0254, 0.5) << c.path;
        EXPECT_NEAR(pages[0].yres, c.yPerMetre * 0.0254, 0.5) << c.path;
    }
}

TEST_F(PngJpegTest, DamagedFilesAreRefusedWithTheirCause) {
    auto cut = [&](const std::string &from, size_t keep, const char *name) {
        std::vector<uint8_t> bytes = ReadFile(from);
        bytes.resize(std::min(keep, bytes.size()));
        WriteFile(Path(name), bytes);
        return Path(name);
    };
    auto half = [&](const std::string &from, const char *name) {
        return cut(ImagePath(from), ReadFile(ImagePath(from)).size() / 2, name);
    };
    std::vector<uint8_t> crc = ReadFile(ImagePath("rgb8"));
    crc[crc.size() - 40] ^= 0x55; // in the image data, before its checksum
    WriteFile(Path("crc.png"), crc);
    struct Case {
        std::string path;
        const char *message;
        std::vector<std::string> options = {};
    } cases[] = {
        {cut(ImagePath("rgb8"), 20, "header.png"), "PNG file is damaged or truncated: header"},
        {cut(Images() + "/noise.png", 90000, "half.png"), "PNG file is damaged or truncated: row"},
        {half("rgba16_interlaced", "interlaced.png"), "damaged or truncated: image data"},
        {Path("crc.png"), "the PNG file is damaged or truncated"},
        {Images() + "/huge_interlaced.png", "more than the limit of 178956970; --max-pixels"},
        {Images() + "/huge_interlaced.png", "MB held at once; save it without interlacing",
         {"--max-pixels", "1600000000"}},
        {cut(ImagePath("jpeg_colour"), 40, "header.jpg"), "the JPEG file cannot be read"},
        {half("jpeg_colour", "half.jpg"), "the JPEG data is damaged or truncated"},
        {half("jpeg_progressive", "progressive.jpg"), "the JPEG file cannot be read"},
        {half("jpeg_cmyk", "cmyk.jpg"), "the JPEG data is damaged or truncated"},
    };
    std::vector<std::string> listing = Listing();
    for (const Case &c : cases) {
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-q", c.path, "-o", Path("out.tif")});
        ToolRun run = RunTool(args);
        EXPECT_EQ(run.status, 3) << c.path << ": " << run.errors;
        EXPECT_EQ(Listing(), listing) << c.path << ": a file was left behind";
        EXPECT_NE(run.errors.find(c.path + ": "), std::string::npos) << run.errors;
        EXPECT_NE(run.errors.find(c.message), std::string::npos) << run.errors;
        // One line: the libraries say nothing of their own.
        EXPECT_EQ(run.errors.find('\n'), run.errors.size() - 1) << run.errors;
    }
}

} // namespace
