// The command-line host end to end: every input kind and depth into every compression,
// several pages, appending in both byte orders, the refusals and cancelling. Every page is
// decoded again with libtiff.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <unistd.h>

#include "tests/host/tooltest.h"
#include "vavevar.h"

namespace {

// EveryKindIntoEveryCompression tells these apart by first letter: the one starting with l is
// compared at 8 bits a pixel and the rest at 1. A new entry that starts with l, or that does not
// take 1-bit images, needs that comparison changed too.
const char *const kSchemes[] = {"none", "packbits", "mh", "g3", "g4", "lzw"};

TEST_F(ToolTest, EveryKindIntoEveryCompression) {
    for (const Fixture &f : AllFixtures()) {
        std::string in = Put(f);
        for (const char *scheme : kSchemes) {
            std::string what = f.name + " -c " + scheme;
            // A name for each pair of input and scheme, because the tool refuses an output that
            // exists unless -a or --force is given.
            std::string out = Path(f.name + "-" + scheme + ".tif");
            ToolRun run = RunTool({"-q", "-c", scheme, in, "-o", out});
            ASSERT_EQ(run.status, 0) << what << ": " << run.errors;
            std::vector<TiffPage> pages = ReadTiff(out);
            ASSERT_EQ(pages.size(), 1u) << what;
            // What this depth should end up with. The check below works it out again for a depth
            // the scheme is expected to take, and a difference between the two means the request
            // could not be met.
            uint16_t compression = ExpectedCompression(scheme, f.filterBits);
            EXPECT_EQ(pages[0].compression, compression) << what;
            // The product is bits per pixel, so 24-bit colour can be 8 bits times 3 samples. A
            // 1-bit scheme asked of a deep image must give way to the depth, not the reverse: the
            // colours compared at the end are the input's own, unreduced.
            EXPECT_EQ(pages[0].bits * pages[0].samples, f.filterBits) << what;
            // A scheme that the depth does not allow is announced, never swapped silently.
            bool swapped = compression != ExpectedCompression(scheme, scheme[0] == 'l' ? 8 : 1);
            // The comparison works both ways: the notice must appear when the compression was
            // swapped and must be absent when it was not, even though -q is given.
            EXPECT_EQ(run.errors.find("the filter writes") != std::string::npos, swapped)
                << what << ": " << run.errors;
            ExpectPage(pages[0], f, f.colours, what);
        }
    }
}

// The bits after the last pixel of a 1-bit row are clear in the file, whichever bit value the
// input gives white. Five white pixels a row: each uncompressed row is f8.
TEST_F(ToolTest, OneBitRowsEndInClearBits) {
    struct Case {
        Fixture f;
        // White in this input's bit value, written over the unused bits as well. Plain inversion
        // of 00 would give ff, and so would copying ff as it stands; only a row whose last three
        // bits are cleared comes out as 1111 1000, f8.
        uint8_t stored; // every byte of the input's rows
    } cases[] = {
        {MakeBmp({"white_at_0.bmp", 1, 40, 0, {}, false, 0, false}, 5, 3), 0x00},
        {MakeBmp({"white_at_1.bmp", 1, 40, 0, {}, false, 0, true}, 5, 3), 0xFF},
        {MakePnm({"white.pbm", 4, 1}, 5, 3), 0x00},
    };
    for (Case &c : cases) {
        // The rows are the file's last bytes, one stored byte a row in a PBM, four in a BMP.
        size_t rowBytes = c.f.name.ends_with(".bmp") ? 4 : 1;
        // For a BMP this overwrites the last 4 * 3 = 12 bytes, padding included, and for the PBM
        // the last 1 * 3 = 3. The headers and the palette before them stay as made.
        std::fill(c.f.bytes.end() - static_cast<std::ptrdiff_t>(rowBytes * c.f.height),
                  c.f.bytes.end(), c.stored);
        std::string out = Path(c.f.name + ".tif");
        ToolRun run = RunTool({"-q", "-c", "none", Put(c.f), "-o", out});
        ASSERT_EQ(run.status, 0) << c.f.name << ": " << run.errors;
        // The strip is read raw because the bits after the fifth pixel are not part of the image,
        // so a comparison of decoded pixels would not show them.
        TIFF *tif = TIFFOpen(out.c_str(), "r");
        ASSERT_NE(tif, nullptr) << c.f.name;
        // Only strip 0 is read below, so it has to hold all three rows.
        ASSERT_EQ(TIFFNumberOfStrips(tif), 1u) << c.f.name;
        std::vector<uint8_t> strip(static_cast<size_t>(TIFFRawStripSize(tif, 0)));
        tmsize_t got = TIFFReadRawStrip(tif, 0, strip.data(), static_cast<tmsize_t>(strip.size()));
        TIFFClose(tif);
        EXPECT_EQ(got, 3) << c.f.name;
        EXPECT_EQ(strip, std::vector<uint8_t>(3, 0xF8)) << c.f.name;
    }
}

// With -r 37 no height here divides evenly, so each file also ends in a short strip: 411 rows make
// 11 full strips and one of 4 rows, 377 make 10 and one of 7. The widths are not multiples of 8
// either, so 1-bit rows end inside a byte.
TEST_F(ToolTest, LargerImagesPassInSeveralBlocksAndStrips) {
    const Fixture cases[] = {
        MakeBmp({"bmp24_tall", 24, 40, 0, {}, false, 0, false}, 203, 411),
        MakeBmp({"bmp4_tall_topdown", 4, 40, 0, {}, true, 0, false}, 1501, 377),
        MakePnm({"pbm_wide", 4, 1}, 2999, 251),
        MakePnm({"pgm16_tall", 5, 65535}, 301, 500),
    };
    for (const Fixture &f : cases) {
        std::string in = Put(f);
        // Group 3 is left out: the filter ends each of its rows with an EOL, so a strip after the
        // first begins without one, which libtiff refuses to decode.
        for (const char *scheme : {"none", "g4", "lzw", "mh"}) {
            std::string out = Path(f.name + scheme + ".tif");
            ToolRun run = RunTool({"-q", "-c", scheme, "-r", "37", in, "-o", out});
            ASSERT_EQ(run.status, 0) << run.errors;
            std::vector<TiffPage> pages = ReadTiff(out);
            ASSERT_EQ(pages.size(), 1u);
            EXPECT_EQ(pages[0].rowsPerStrip, 37u);
            ExpectPage(pages[0], f, f.colours, f.name + " " + scheme);
        }
    }
}

TEST_F(ToolTest, ThresholdGivesOneBitSchemesToGreyAndColour) {
    const Fixture cases[] = {MakeBmp({"bmp24", 24, 40, 0, {}, false, 0, false}),
                             MakeBmp({"bmp8", 8, 40, 0, {}, false, 0, false}),
                             MakePnm({"pgm", 5, 1000})};
    for (const Fixture &f : cases) {
        for (const char *scheme : {"g4", "mh"}) {
            std::string out = Path(f.name + scheme + ".tif");
            ToolRun run = RunTool({"-q", "--threshold", "120", "-c", scheme, Put(f), "-o", out});
            ASSERT_EQ(run.status, 0) << run.errors;
            // After the threshold the image is 1-bit, which both schemes accept, so there must be
            // no notice about another compression.
            EXPECT_EQ(run.errors, "");
            std::vector<TiffPage> pages = ReadTiff(out);
            ASSERT_EQ(pages.size(), 1u);
            EXPECT_EQ(pages[0].compression, ExpectedCompression(scheme, 1));
            // The page no longer has the input's depth, so the copy given to ExpectPage carries no
            // indices, and its colours are the input's after the same threshold of 120. The
            // original stays whole for the next scheme.
            Fixture oneBit = f;
            oneBit.indices.clear();
            ExpectPage(pages[0], oneBit, Thresholded(f.colours, 120), f.name + " " + scheme);
        }
    }
}

TEST_F(ToolTest, FillOrderStripsAndResolution) {
    Fixture pbm = MakePnm({"pbm", 4, 1});
    Fixture bmp = MakeBmp({"bmp8", 8, 40, 0, {}, false, 0, false}); // 3780 pels per meter
    struct Case {
        // A reference, so the fixtures must be declared before the table and outlive it.
        const Fixture &f;
        std::vector<std::string> args;
        // The value of the TIFF FillOrder tag: 1 puts the first pixel in a byte's highest bit, 2
        // in its lowest.
        uint16_t fillOrder;
        // Without -r the whole page is one strip, so the fixture's height is expected.
        uint32_t rowsPerStrip;
        float xres, yres;
    } cases[] = {
        {pbm, {"-c", "g3", "-f", "lsb2msb"}, 2, kFixtureHeight, 300, 300},
        {pbm, {"-c", "packbits", "-f", "msb2lsb", "-r", "2"}, 1, 2, 300, 300},
        {pbm, {"-c", "g4", "-f", "lsb2msb", "--dpi", "150,75"}, 2, kFixtureHeight, 150, 75},
        {bmp, {"-c", "lzw"}, 1, kFixtureHeight, 96, 96},
        {bmp, {"--dpi", "200", "-r", "1"}, 1, 1, 200, 200},
        {bmp, {"--option", "TIFF_ROWSPERSTRIP=3", "--option", "tiff_xres=72"}, 1, 3, 72, 96},
    };
    int n = 0;
    for (const Case &c : cases) {
        std::string out = Path("out" + std::to_string(++n) + ".tif");
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-q", Put(c.f), "-o", out});
        ToolRun run = RunTool(args);
        ASSERT_EQ(run.status, 0) << run.errors;
        std::vector<TiffPage> pages = ReadTiff(out);
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_EQ(pages[0].fillOrder, c.fillOrder) << n;
        EXPECT_EQ(pages[0].rowsPerStrip, c.rowsPerStrip) << n;
        // The BMP's 3780 pels per meter are 3780 * 0.0254 = 96.012 per inch. This comparison
        // allows only a few units in the last place, so the file must hold the rounded 96. In the
        // last case tiff_xres replaces one axis alone, and the other keeps the 96 from the input.
        EXPECT_FLOAT_EQ(pages[0].xres, c.xres) << n;
        EXPECT_FLOAT_EQ(pages[0].yres, c.yres) << n;
        ExpectPage(pages[0], c.f, c.f.colours, "case " + std::to_string(n));
    }
}

TEST_F(ToolTest, SeveralInputsAndAppendingInBothByteOrders) {
    std::vector<Fixture> all = AllFixtures();
    // These positions depend on the order in which AllFixtures lists its images; inserting one
    // earlier in that list silently changes which kinds are used here.
    const Fixture &a = all[2], &b = all[14], &c = all[19]; // 4-bit BMP, 8-bit PGM, 24-bit PPM
    std::string first = Path("first.tif");
    ToolRun run = RunTool({"-q", "-c", "lzw", Put(a), Put(b), "-o", first});
    ASSERT_EQ(run.status, 0) << run.errors;
    // The same two pages, big-endian, made by libtiff's own tool.
    std::string big = Path("big.tif");
    // The copy has to be made before the loop appends to the first file, or it would start with
    // four pages instead of two. It needs tiffcp on the path.
    ASSERT_EQ(std::system(("tiffcp -B " + first + " " + big).c_str()), 0);
    for (const std::string &file : {first, big}) {
        char order[2];
        std::vector<uint8_t> before = ReadFile(file);
        // A TIFF file starts with II when little-endian and MM when big-endian, so its first byte
        // is enough to tell the order.
        order[0] = static_cast<char>(before[0]);
        // The new pages ask for no compression while the old ones are LZW, so the pages of one
        // file must each keep their own setting.
        run = RunTool({"-q", "-a", "-c", "none", Put(c), Put(a), "-o", file});
        ASSERT_EQ(run.status, 0) << run.errors;
        std::vector<uint8_t> after = ReadFile(file);
        order[1] = static_cast<char>(after[0]);
        EXPECT_EQ(order[0], order[1]) << "the file keeps its byte order";
        std::vector<TiffPage> pages = ReadTiff(file);
        ASSERT_EQ(pages.size(), 4u) << file;
        ExpectPage(pages[0], a, a.colours, file + " page 1");
        ExpectPage(pages[1], b, b.colours, file + " page 2");
        ExpectPage(pages[2], c, c.colours, file + " page 3");
        ExpectPage(pages[3], a, a.colours, file + " page 4");
        EXPECT_EQ(pages[2].compression, COMPRESSION_NONE);
    }
}

TEST_F(ToolTest, RefusalsNameTheCauseAndLeaveTheOutputAlone) {
    Fixture good = MakeBmp({"good", 8, 40, 0, {}, false, 0, false});
    std::string in = Put(good);
    std::string existing = Path("existing.tif");
    ASSERT_EQ(RunTool({"-q", in, "-o", existing}).status, 0);
    std::vector<uint8_t> kept = ReadFile(existing);
    Fixture truncated = good;
    truncated.name = "truncated.bmp";
    truncated.bytes.resize(truncated.bytes.size() - 5);
    Fixture rle = good;
    rle.name = "rle.bmp";
    // Offset 30 is the compression field of the BMP header, 14 bytes of file header plus 16, and 1
    // there means 8-bit run-length coding.
    rle.bytes[30] = 1;
    // The header promises 4 * 3 = 12 samples and only 6 follow. The case that uses this puts a
    // good input before it, so a first page already converted must not reach the output.
    std::string plainText = "P2 4 3 255\n1 2 3 4\n5 6";
    Fixture plainShort{};
    plainShort.name = "short.pgm";
    plainShort.bytes.assign(plainText.begin(), plainText.end());
    std::string hardLink = Path("link.bmp");
    // A second name for the same file: comparing path texts would not show that input and output
    // are one.
    ASSERT_EQ(::link(in.c_str(), hardLink.c_str()), 0);
    struct Case {
        std::vector<std::string> args;
        // In this table 2 goes with a bad command line, 3 with an input, 4 with the output and 5
        // with the filter library.
        int status;
        std::string message;
    } cases[] = {
        {{Path("missing.bmp"), "-a", "-o", existing}, 3, "missing.bmp: No such file"},
        {{Put(truncated), "-a", "-o", existing}, 3, "truncated.bmp: the file ends inside"},
        {{Put(rle), "-a", "-o", existing}, 3, "rle.bmp: RLE-compressed"},
        {{in, Put(plainShort), "-a", "-o", existing}, 3, "short.pgm: the samples end early"},
        {{in, "-o", existing}, 4, "existing.tif: the file exists; use -a"},
        {{existing, "--force", "-o", existing}, 4, "the output is also the input"},
        {{in, "-o", in}, 4, "the output is also the input"},
        {{in, "--force", "-o", hardLink}, 4, "the output is also the input"},
        {{in, "-o", dir}, 4, "not a regular file"},
        {{in, "-o", Path("nodir/x.tif")}, 4, "cannot create a file in"},
        {{in, "-x", "-o", existing}, 2, "unknown option -x"},
        {{in, "-c", "zip", "-o", existing}, 2, "bad value 'zip' for -c"},
        {{in, "-r", "0", "-o", existing}, 2, "bad value '0' for -r"},
        {{in, "--dpi", "72,", "-o", existing}, 2, "bad value '72,' for --dpi"},
        {{in}, 2, "no output file"},
        {{"-o", existing}, 2, "no input file"},
        {{in, "-o"}, 2, "-o needs a value"},
        {{"--filter", Path("none.so"), in, "-a", "-o", existing}, 5, "filter: "},
        {{"--filter", in, in, "-a", "-o", existing}, 5, "filter: "},
    };
    // Taken after the table is built, since building it writes the damaged inputs; an earlier
    // listing would report those as left behind.
    std::vector<std::string> listing = Listing();
    for (const Case &c : cases) {
        std::vector<std::string> args = c.args;
        // Put in front because one case ends in a bare -o, which would take an appended -q as its
        // value.
        args.insert(args.begin(), "-q");
        ToolRun run = RunTool(args);
        std::string what = c.message;
        EXPECT_EQ(run.status, c.status) << what << ": " << run.errors;
        EXPECT_NE(run.errors.find(c.message), std::string::npos) << run.errors;
        EXPECT_EQ(ReadFile(existing), kept) << what;
        EXPECT_EQ(Listing(), listing) << what << ": a file was left behind";
    }
    // Replacing is allowed with --force, and then the file holds only the new page.
    Fixture other = MakePnm({"other.ppm", 6, 255});
    ASSERT_EQ(RunTool({"-q", "--force", Put(other), "-o", existing}).status, 0);
    std::vector<TiffPage> pages = ReadTiff(existing);
    ASSERT_EQ(pages.size(), 1u);
    ExpectPage(pages[0], other, other.colours, "replaced");
}

TEST_F(ToolTest, InterruptCancelsTheJobAndKeepsTheOutput) {
    Fixture tall = MakeBmp({"tall.bmp", 24, 40, 0, {}, false, 0, false}, 301, 2000);
    std::string in = Put(tall);
    std::string existing = Path("existing.tif");
    ASSERT_EQ(RunTool({"-q", Put(MakePnm({"small.pbm", 4, 1})), "-o", existing}).status, 0);
    std::vector<uint8_t> kept = ReadFile(existing);
    std::vector<std::string> listing = Listing();
    for (const char *at : {"0", "40", "99"}) {
        std::string hook = std::string("VAVEVAR_TEST_INTERRUPT_AT=") + at;
        ToolRun run = RunTool({"-q", "-c", "lzw", "-a", in, "-o", existing}, {hook});
        // 130 is the shell's convention for a program ended by an interrupt, 128 plus signal
        // number 2.
        EXPECT_EQ(run.status, 130) << at << ": " << run.errors;
        EXPECT_NE(run.errors.find("cancelled"), std::string::npos) << run.errors;
        EXPECT_EQ(ReadFile(existing), kept) << at;
        // The same name serves all three rounds because a cancelled job must leave no file; the
        // listing, taken before the first round, has no new.tif in it.
        run = RunTool({"-q", in, "-o", Path("new.tif")}, {hook});
        EXPECT_EQ(run.status, 130) << at << ": " << run.errors;
        EXPECT_EQ(Listing(), listing) << at << ": a file was left behind";
    }
}

// The bar is drawn only on a terminal: under a pseudo-terminal (script) it counts the pages and
// ends at 100%; with standard error in a file, nothing of it appears.
TEST_F(ToolTest, ProgressBarOnlyOnATerminal) {
    std::string a = Put(MakePnm({"a.pgm", 5, 200}));
    std::string b = Put(MakeBmp({"b.bmp", 8, 40, 0, {}, false, 0, false}, 30, 90));
    std::string out = Path("bar.tif");
    // script gives the tool a terminal and copies what is drawn to its own standard output, which
    // the pipe reads; its record file goes to /dev/null. The e option hands on the tool's exit
    // status, without which the check after pclose would say nothing about the tool.
    std::string cmd = std::string("script -qec '") + VAVEVAR_TOOL + " " + a + " " + b + " -o " +
                      out + "' /dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string screen;
    char sz[256];
    while (size_t n = std::fread(sz, 1, sizeof sz, p))
        screen.append(sz, n);
    ASSERT_EQ(pclose(p), 0) << screen;
    EXPECT_NE(screen.find("page 1, input 1 of 2"), std::string::npos) << screen;
    EXPECT_NE(screen.find("page 2, input 2 of 2"), std::string::npos) << screen;
    EXPECT_NE(screen.find("100%"), std::string::npos) << screen;
    EXPECT_EQ(ReadTiff(out).size(), 2u);

    // No -q here, unlike most runs, so that only the lack of a terminal can account for the
    // missing bar. --force is needed because the run above has already written this output.
    ToolRun quiet = RunTool({"--force", a, b, "-o", out});
    EXPECT_EQ(quiet.status, 0) << quiet.errors;
    EXPECT_EQ(quiet.errors.find("page"), std::string::npos) << quiet.errors;
}

TEST_F(ToolTest, HelpAndVersion) {
    ToolRun help = RunTool({"--help"});
    EXPECT_EQ(help.status, 0);
    // A search backwards from position 0 can match only there, so a result of 0 means that the
    // text starts with this line.
    EXPECT_EQ(help.output.rfind("usage: vavevar [options] INPUT... -o OUTPUT.tif\n", 0), 0u);
    ToolRun version = RunTool({"--version"});
    EXPECT_EQ(version.status, 0) << version.errors;
    EXPECT_EQ(version.output.rfind("vavevar 2.01.001\n", 0), 0u) << version.output;
    EXPECT_NE(version.output.find("version 1.00, module version 2.01.001"), std::string::npos)
        << version.output;
}

// The module version shown is the one that the loaded library itself reports: copies of the
// library with its version text changed in place, and with the version query renamed away.
TEST_F(ToolTest, VersionOfTheLoadedLibrary) {
    const struct {
        // Both texts include their closing zero byte, as in 15 letters plus one for
        // vavevar_version, so a longer name that merely begins the same way is left alone. Equal
        // lengths keep everything else in the library at its offset.
        std::string original, replacement; // every occurrence, as long
        std::string shown;
    } cases[] = {
        {std::string(VAVEVAR_MODULE_VERSION "", sizeof VAVEVAR_MODULE_VERSION),
         std::string("3.04.005", sizeof VAVEVAR_MODULE_VERSION), "version 1.00, module version 3.04.005\n"},
        {std::string("vavevar_version", 16), std::string("vavevar_versioX", 16),
         "version 1.00, no module version\n"},
    };
    const std::vector<uint8_t> library = ReadFile(VAVEVAR_LIBRARY_PATH);
    int n = 0;
    for (const auto &c : cases) {
        ASSERT_EQ(c.replacement.size(), c.original.size());
        // A fresh copy for each case, so the changed version text is not carried into the case
        // that renames the query.
        std::string bytes(library.begin(), library.end());
        size_t found = 0;
        // The search resumes at the place just replaced, so it ends only because a replacement
        // does not contain its original.
        for (size_t at = bytes.find(c.original); at != std::string::npos; at = bytes.find(c.original, at)) {
            bytes.replace(at, c.original.size(), c.replacement);
            ++found;
        }
        // Without a match the library would run unchanged and the case would prove nothing.
        ASSERT_GT(found, 0u);
        const std::string copy = Path("filter" + std::to_string(++n) + ".so");
        WriteFile(copy, std::vector<uint8_t>(bytes.begin(), bytes.end()));
        ToolRun run = RunTool({"--filter", copy, "--version"});
        EXPECT_EQ(run.status, 0) << run.errors;
        // The whole output is compared: the first line keeps the tool's own version whatever the
        // library says, and a library without the query still gives status 0.
        EXPECT_EQ(run.output,
                  "vavevar " VAVEVAR_MODULE_VERSION "\nfilter " + copy + ": " + c.shown);
    }
}

} // namespace
