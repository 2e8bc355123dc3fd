// The command line and what the host tells the user: getopt-style parsing, the ranges in every
// refusal, the checked --option keys, -a onto files that are no TIFF file, the form (classic or
// BigTIFF) of new files and of files appended to, the 4 GiB of a classic file, the TIFF on
// standard output, the -v lines against libtiff's view of the file, and the predictor that
// grey and colour LZW pages get by default. Every page written is decoded again with libtiff.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

#include "host/args.h"
#include "tests/host/tooltest.h"

namespace {

// Every test gets its own copy of these inputs, built before its body runs. Members are
// initialised in the order they are declared, so the fixtures must stay above the paths: each
// Put() reads a fixture that has to exist already.
class ArgsTest : public ToolTest {
  protected:
    // The names count as well as the pixels, because expected messages further down quote "b.pbm"
    // and "g.pgm". The maxval of 1 is only a filler, since PBM has none.
    const Fixture pbm = MakePnm({"b.pbm", 4, 1});
    const Fixture grey = MakePnm({"g.pgm", 5, 255});
    const Fixture colour = MakePnm({"c.ppm", 6, 255});
    // A plain bottom-up BMP: 40-byte header, no masks, and a colour count of 0, which stores the
    // whole palette.
    const Fixture palette8 = MakeBmp({"p8.bmp", 8, 40, 0, {}, false, 0, false});
    const Fixture palette4 = MakeBmp({"p4.bmp", 4, 40, 0, {}, false, 0, false});
    std::string inPbm = Put(pbm), inGrey = Put(grey), inColour = Put(colour);
    std::string inPalette8 = Put(palette8), inPalette4 = Put(palette4);

    // The text is copied by its length and not up to a zero byte, so a header with zeros inside
    // arrives whole, provided that the caller builds the string with an explicit length.
    std::string PutBytes(const std::string &name, const std::string &text) const {
        WriteFile(Path(name), std::vector<uint8_t>(text.begin(), text.end()));
        return Path(name);
    }
};

// What libtiff reads of each page's directory.
struct PageFacts {
    uint32_t width = 0, height = 0, strips = 0;
    uint16_t depth = 0, compression = 0, predictor = 0;
    uint64_t bytes = 0;
    std::string tags; // as -v names the extra tags: "; tags NewSubfileType, DateTime", or ""
};

// The extra tags that -v names, when libtiff finds them on the page (NewSubfileType when it
// holds the page bit).
std::string ExtraTagNames(TIFF *tif) {
    uint32_t subfile = 0, length = 0;
    uint16_t first = 0, second = 0;
    char *text = nullptr;
    void *data = nullptr;
    const std::pair<bool, const char *> known[] = {
        {TIFFGetField(tif, TIFFTAG_SUBFILETYPE, &subfile) == 1 && subfile == FILETYPE_PAGE, "NewSubfileType"},
        {TIFFGetField(tif, TIFFTAG_ORIENTATION, &first) == 1, "Orientation"},
        {TIFFGetField(tif, TIFFTAG_PAGENUMBER, &first, &second) == 1, "PageNumber"},
        {TIFFGetField(tif, TIFFTAG_DATETIME, &text) == 1, "DateTime"},
        {TIFFGetField(tif, TIFFTAG_ARTIST, &text) == 1, "Artist"},
        {TIFFGetField(tif, TIFFTAG_ICCPROFILE, &length, &data) == 1, "ICCProfile"},
    };
    std::string names;
    for (const auto &[present, name] : known)
        if (present)
            names += (names.empty() ? "; tags " : ", ") + std::string(name);
    return names;
}

std::vector<PageFacts> ReadFacts(const std::string &path) {
    std::vector<PageFacts> pages;
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    if (tif == nullptr)
        return pages;
    do {
        PageFacts f;
        uint16_t bits = 0, samples = 0;
        uint64_t *counts = nullptr;
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &f.width);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &f.height);
        TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
        TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &f.compression);
        // libtiff holds the tag only for the schemes that define it.
        f.predictor = 1;
        if (f.compression == COMPRESSION_LZW)
            TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &f.predictor);
        f.depth = static_cast<uint16_t>(bits * samples);
        f.strips = TIFFNumberOfStrips(tif);
        if (TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &counts))
            for (uint32_t s = 0; s < f.strips; ++s)
                f.bytes += counts[s];
        f.tags = ExtraTagNames(tif);
        pages.push_back(f);
    } while (TIFFReadDirectory(tif));
    TIFFClose(tif);
    return pages;
}

// Runs a case: the run's status and message, and then either one page showing the fixture with
// that compression, or an output left as it was.
struct LineCase {
    // May leave out -o; ExpectLine then supplies an output of its own.
    std::vector<std::string> args;
    int status;
    std::string message;           // in standard error; empty: nothing there
    // Must be set whenever status is 0, because ExpectLine dereferences it then. It is not owned,
    // so the fixture has to outlive the case.
    const Fixture *page = nullptr; // status 0: the page written
    uint16_t compression = 0;      // of that page
    uint32_t rowsPerStrip = 0;     // of that page, 0 for any
};

// Runs the tool once and judges status, message and output. The assertions inside return from this
// function only, so a caller's loop goes on to its next case after a failure.
void ExpectLine(const LineCase &c, const std::string &out, const std::string &what) {
    // Taken before the run, because a refused command must leave the output exactly as it was.
    std::vector<uint8_t> before = ReadFile(out);
    std::vector<std::string> args = c.args;
    // The default output goes in front of the case's own arguments. Put at the end, it would
    // become the missing value in the case that ends with "-c", and would stand after the "--"
    // that ends the options in another.
    if (std::find(args.begin(), args.end(), "-o") == args.end())
        args.insert(args.begin(), {"-o", out});
    args.insert(args.begin(), "-q");
    ToolRun run = RunTool(args);
    EXPECT_EQ(run.status, c.status) << what << ": " << run.errors;
    // The two branches differ in strictness. An empty message demands that standard error is
    // wholly empty, while any other text needs to occur somewhere in it, so a case may quote just
    // the part that matters.
    if (c.message.empty()) {
        EXPECT_EQ(run.errors, "") << what;
    } else {
        EXPECT_NE(run.errors.find(c.message), std::string::npos) << what << ": " << run.errors;
    }
    // A failed run ends here, before c.page is touched; it is null in the refused cases.
    if (c.status != 0) {
        EXPECT_EQ(ReadFile(out), before) << what << ": the output changed";
        return;
    }
    std::vector<TiffPage> pages = ReadTiff(out);
    // Also guards pages[0] below. A single page shows that an existing empty output was not given
    // an extra one.
    ASSERT_EQ(pages.size(), 1u) << what;
    EXPECT_EQ(pages[0].compression, c.compression) << what;
    if (c.rowsPerStrip != 0) {
        EXPECT_EQ(pages[0].rowsPerStrip, c.rowsPerStrip) << what;
    }
    ExpectPage(pages[0], *c.page, c.page->colours, what);
}

TEST_F(ArgsTest, CommandLinesAsGetoptReadsThem) {
    Fixture dashed = pbm;
    dashed.name = "-dash.pbm";
    std::string inDashed = Put(dashed);
    Fixture greyAt0 = grey, greyAt255 = grey;
    greyAt0.colours = Thresholded(grey.colours, 0);
    greyAt255.colours = Thresholded(grey.colours, 255);
    greyAt0.indices.clear();
    greyAt255.indices.clear();
    const LineCase cases[] = {
        {{"-cg4", inPbm}, 0, "", &pbm, COMPRESSION_CCITTFAX4},
        {{"-c", "G4", inPbm}, 0, "", &pbm, COMPRESSION_CCITTFAX4},
        {{"-qr2", "-cPackBits", inPbm}, 0, "", &pbm, COMPRESSION_PACKBITS, 2},
        {{"--rows-per-strip=3", "--compression=Lzw", inGrey}, 0, "", &grey, COMPRESSION_LZW, 3},
        {{"--comp", "MH", "--rows", "1", inPbm}, 0, "", &pbm, COMPRESSION_CCITTRLE, 1},
        {{"-fLSB2MSB", "-cg3", inPbm}, 0, "", &pbm, COMPRESSION_CCITTFAX3},
        // The names that users of other writers type.
        {{"-c", "group4", inPbm}, 0, "", &pbm, COMPRESSION_CCITTFAX4},
        {{"-c", "CCITTFAX3", inPbm}, 0, "", &pbm, COMPRESSION_CCITTFAX3},
        {{"-c", "tiff_ccitt", inPbm}, 0, "", &pbm, COMPRESSION_CCITTRLE},
        {{"-c", "tiff_lzw", inGrey}, 0, "", &grey, COMPRESSION_LZW},
        {{"-c", "raw", inGrey}, 0, "", &grey, COMPRESSION_NONE},
        {{"--option=tiff_rowsperstrip=2", "--option", "Compress=on", inGrey},
         0,
         "",
         &grey,
         COMPRESSION_LZW,
         2},
        {{"--option", "TIFF_COMPRESS=group4", "--option", "COMPRESS=ON", inPbm},
         0,
         "",
         &pbm,
         COMPRESSION_CCITTFAX4},
        {{"--option", "TIFF_LOCK_WAIT=0", "--option", "TIFF_SYNC=off", "--option",
          "TIFF_FILLORDER=yes", "--option", "tiff_predictor=1", "--option", "TIFF_XRES=72", inPbm},
         0,
         "",
         &pbm,
         COMPRESSION_NONE},
        {{"--", inDashed}, 0, "", &dashed, COMPRESSION_NONE},
        // The ends of the threshold's range: 0 makes every pixel white, 255 all but white black.
        {{"--threshold", "0", inGrey}, 0, "", &greyAt0, COMPRESSION_NONE},
        {{"--threshold=255", inGrey}, 0, "", &greyAt255, COMPRESSION_NONE},
        // Announced: the scheme that the filter writes instead, and what to do.
        {{"-c", "lzw", inPbm},
         0,
         "b.pbm: the filter writes 1-bit images with packbits, not lzw (lzw is for 4-, 8- and "
         "24-bit images; -c packbits, mh, g3 or g4 compress 1-bit ones)",
         &pbm,
         COMPRESSION_PACKBITS},
        {{"-c", "g4", inGrey},
         0,
         "g.pgm: the filter writes 8-bit images with lzw, not g4 (it is for 1-bit images; "
         "--threshold N",
         &grey,
         COMPRESSION_LZW},
        // Refused, each with the range of what it takes.
        {{"--threshold", "300", inGrey}, 2, "bad value '300' for --threshold (0 to 255)"},
        {{"--threshold", "256", inGrey}, 2, "bad value '256' for --threshold (0 to 255)"},
        {{"--threshold=-1", inGrey}, 2, "bad value '-1' for --threshold (0 to 255)"},
        {{"-r0", inGrey}, 2, "bad value '0' for -r (1 to 32767)"},
        {{"-j65", inGrey}, 2, "bad value '65' for -j (1 to 64, or auto)"},
        {{"--threads", "none", inGrey}, 2, "bad value 'none' for --threads (1 to 64, or auto)"},
        {{"--option", "TIFF_THREADS=0", inGrey},
         2,
         "bad value '0' for --option TIFF_THREADS (1 to 64, or AUTO)"},
        {{"--rows-per-strip", "32768", inGrey}, 2, "'32768' for --rows-per-strip (1 to 32767)"},
        {{"-r", " 5", inGrey}, 2, "bad value ' 5' for -r (1 to 32767)"},
        {{"--dpi", "72,0", inGrey}, 2, "bad value '72,0' for --dpi (1 to 32767, or X,Y)"},
        {{"-cg5", inGrey}, 2, "bad value 'g5' for -c (none, packbits, mh, g3, g4, lzw)"},
        {{"-f", "both", inPbm}, 2, "bad value 'both' for -f (msb2lsb or lsb2msb)"},
        {{"--predictor", "3", inGrey}, 2, "bad value '3' for --predictor (2 or none)"},
        {{"--option", "Foo=1", inGrey},
         2,
         "unknown key 'Foo' for --option (COMPRESS, TIFF_COMPRESS, TIFF_FILLORDER, "
         "TIFF_ROWSPERSTRIP, TIFF_XRES, TIFF_YRES, TIFF_LOCK_WAIT, TIFF_SYNC, TIFF_PREDICTOR, "
         "TIFF_THREADS, TIFF_BIGTIFF, TIFF_GREY)"},
        {{"--bigtiff", "yes", inPbm}, 2, "bad value 'yes' for --bigtiff (on, off or auto)"},
        {{"--option", "TIFF_BIGTIFF=8", inPbm}, 2, "'8' for --option TIFF_BIGTIFF (ON, OFF, AUTO)"},
        {{"--option", "TIFF_COMPRESS=GROUP5", inPbm},
         2,
         "bad value 'GROUP5' for --option TIFF_COMPRESS (PACKBITS, MODCCITT, GROUP3, GROUP4)"},
        {{"--option", "COMPRESS=YES", inPbm}, 2, "'YES' for --option COMPRESS (ON)"},
        {{"--option", "TIFF_ROWSPERSTRIP=0", inPbm}, 2, "TIFF_ROWSPERSTRIP (1 to 32767)"},
        {{"--option", "TIFF_XRES=+72", inPbm}, 2, "'+72' for --option TIFF_XRES (1 to 32767)"},
        {{"--option", "TIFF_LOCK_WAIT=86401", inPbm}, 2, "TIFF_LOCK_WAIT (0 to 86400)"},
        {{"--option", "TIFF_LOCK_WAIT=000060", inPbm}, 2, "TIFF_LOCK_WAIT (0 to 86400)"},
        {{"--option", "TIFF_SYNC=ON", inPbm}, 2, "'ON' for --option TIFF_SYNC (OFF)"},
        {{"--option", "TIFF_PREDICTOR=3", inPbm}, 2, "TIFF_PREDICTOR (2, or 1 for none)"},
        {{"--option", "TIFF_FILLORDER=", inPbm}, 2, "TIFF_FILLORDER (any value)"},
        {{"--option", "COMPRESS", inPbm}, 2, "bad value 'COMPRESS' for --option (KEY=VALUE)"},
        {{"-qx", inPbm}, 2, "unknown option -x"},
        {{"--nothing", inPbm}, 2, "unknown option --nothing"},
        {{"--f", "x", inPbm}, 2, "option --f is ambiguous (--fill-order, --filter, --force)"},
        {{"--force=yes", inPbm}, 2, "--force takes no value"},
        {{inPbm, "-c"}, 2, "-c needs a value"},
        {{"-a", inPbm, "-o", "-"}, 2, "-a cannot add pages to standard output (-o -)"},
        {{"--dither", "--threshold", "128", inGrey},
         2,
         "--dither and --threshold each make images 1-bit; give one of them"},
        {{"--threshold=0", "--dith", inGrey}, 2, "--dither and --threshold each make images"},
    };
    int n = 0;
    for (const LineCase &c : cases) {
        std::string out = Path("out" + std::to_string(++n) + ".tif");
        std::string what = "case " + std::to_string(n);
        for (const std::string &a : c.args)
            what += " " + a;
        ExpectLine(c, out, what);
    }
}

// Lines parsed one after another in one process: each parse starts afresh, even after one
// that stopped inside a cluster of short options.
TEST(ArgsParse, EveryLineParsedAfresh) {
    struct Case {
        std::vector<std::string> args; // after the program's name
        std::string why;               // empty: parsed
        std::vector<std::string> inputs;
        bool append;
    } cases[] = {
        {{"-qxa", "in"}, "unknown option -x", {}, false},
        {{"-o", "out", "in"}, "", {"in"}, false},
        {{"in", "-o", "out", "-", "--", "-a"}, "", {"in", "-", "-a"}, false},
        {{"in", "-qo"}, "-o needs a value", {}, false},
        {{"-ao", "out", "in"}, "", {"in"}, true},
    };
    for (const Case &c : cases) {
        std::vector<std::string> line = c.args;
        line.insert(line.begin(), "vavevar");
        std::vector<char *> argv;
        for (std::string &a : line)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        HostArgs args;
        std::string why;
        std::string what = ::testing::PrintToString(c.args);
        EXPECT_EQ(HostParseArgs(static_cast<int>(line.size()), argv.data(), args, why),
                  c.why.empty())
            << what;
        EXPECT_EQ(why, c.why) << what;
        if (c.why.empty()) {
            EXPECT_EQ(args.inputs, c.inputs) << what;
            EXPECT_EQ(args.append, c.append) << what;
            EXPECT_EQ(args.output, "out") << what;
        }
    }
}

TEST_F(ArgsTest, AppendingOnlyToTiffFiles) {
    const std::string forced = " (remove -a to replace it with --force)";
    const std::string notTiff = "not a TIFF file (";
    const LineCase cases[] = {
        // A BigTIFF header with no directory yet takes a first page; a truncated one is the
        // filter's to refuse.
        {{"-a", inPbm, "-o",
          PutBytes("big_ii.tif", std::string("II+\0\x08\0\0\0\0\0\0\0\0\0\0\0", 16))},
         0,
         "",
         &pbm,
         COMPRESSION_NONE},
        {{"-a", inPbm, "-o", PutBytes("big_mm.tif", std::string("MM\0+\0\x08\0\0", 8))},
         4,
         "big_mm.tif: the filter cannot add pages to it (not a TIFF file whose pages can be "
         "followed to its end"},
        {{"-a", inPbm, "-o", PutBytes("text.tif", "plain text\n")},
         4,
         "text.tif: " + notTiff + "it does not begin with II*\\0, MM\\0*, II+\\0 or MM\\0+)"},
        {{"-a", inPbm, "-o", PutBytes("short.tif", "II*")},
         4,
         "short.tif: " + notTiff + "3 bytes, shorter than a TIFF header)" + forced},
        // An empty file is written as a new one.
        {{"-a", inPbm, "-o", PutBytes("empty.tif", "")}, 0, "", &pbm, COMPRESSION_NONE},
    };
    int n = 0;
    for (const LineCase &c : cases)
        ExpectLine(c, c.args.back(), "case " + std::to_string(++n));
    EXPECT_EQ(ReadFile(Path("big_ii.tif"))[2], '+') << "appended to, the file is still BigTIFF";
    // Replacing one with --force is what the message offers.
    ToolRun run = RunTool({"-q", "--force", inPbm, "-o", Path("text.tif")});
    ASSERT_EQ(run.status, 0) << run.errors;
    std::vector<TiffPage> pages = ReadTiff(Path("text.tif"));
    ASSERT_EQ(pages.size(), 1u);
    ExpectPage(pages[0], pbm, pbm.colours, "replaced");
}

TEST_F(ArgsTest, StandardOutputGetsTheWholeFileOrNothing) {
    std::string file = Path("file.tif");
    ASSERT_EQ(RunTool({"-q", "-r", "2", inPbm, inGrey, inColour, "-o", file}, {kFixedWritingTime}).status,
              0);
    Fixture truncated = grey;
    truncated.name = "truncated.pgm";
    truncated.bytes.resize(truncated.bytes.size() - 7);
    std::string inTruncated = Put(truncated);
    std::string inTall = Put(MakeBmp({"tall.bmp", 24, 40, 0, {}, false, 0, false}, 301, 400));
    for (bool named : {false, true}) {
        // The file is made in TMPDIR: here, so that a leftover would show.
        std::vector<std::string> env{"TMPDIR=" + dir, kFixedWritingTime};
        if (named)
            env.push_back("VAVEVAR_TEST_NAMED_TEMP=1");
        std::vector<std::string> listing = Listing();
        ToolRun run = RunTool({"-q", "-r", "2", inPbm, inGrey, inColour, "-o", "-"}, env);
        ASSERT_EQ(run.status, 0) << run.errors;
        EXPECT_EQ(run.errors, "");
        std::string piped = Path(named ? "piped_named.tif" : "piped.tif");
        WriteFile(piped, std::vector<uint8_t>(run.output.begin(), run.output.end()));
        EXPECT_EQ(ReadFile(piped), ReadFile(file)) << "the same bytes as a file of one's own";
        std::vector<TiffPage> pages = ReadTiff(piped);
        ASSERT_EQ(pages.size(), 3u);
        ExpectPage(pages[0], pbm, pbm.colours, "page 1");
        ExpectPage(pages[1], grey, grey.colours, "page 2");
        ExpectPage(pages[2], colour, colour.colours, "page 3");
        listing.push_back(named ? "piped_named.tif" : "piped.tif");
        std::sort(listing.begin(), listing.end());
        EXPECT_EQ(Listing(), listing) << "a temporary file was left behind";

        // A page that fails after others were written: nothing reaches standard output.
        run = RunTool({"-q", inPbm, inTruncated, "-o", "-"}, env);
        EXPECT_EQ(run.status, 3) << run.errors;
        EXPECT_NE(run.errors.find("truncated.pgm"), std::string::npos) << run.errors;
        EXPECT_EQ(run.output.size(), 0u);
        env.push_back("VAVEVAR_TEST_INTERRUPT_AT=40");
        run = RunTool({"-q", inPbm, inTall, "-o", "-"}, env);
        EXPECT_EQ(run.status, 130) << run.errors;
        EXPECT_EQ(run.output.size(), 0u);
        EXPECT_EQ(Listing(), listing) << "a temporary file was left behind";
    }
}

// Uses at(), which throws for a scheme outside the table, so an unexpected compression fails the
// test instead of yielding an empty name.
std::string SchemeName(uint16_t compression) {
    const std::map<uint16_t, std::string> names{
        {COMPRESSION_NONE, "none"},    {COMPRESSION_CCITTRLE, "MH"},
        {COMPRESSION_CCITTFAX3, "G3"}, {COMPRESSION_CCITTFAX4, "G4"},
        {COMPRESSION_LZW, "LZW"},      {COMPRESSION_PACKBITS, "PackBits"},
    };
    return names.at(compression);
}

// Text after the last line break is dropped, and empty lines are kept: "a\n\nb" gives "a" and "".
std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
    return lines;
}

// The -v line of each page of a run that wrote pages first to last of the file (after the
// first pages it held before), each numbered as the file counts it. Other lines (the
// announcements) are passed over.
void ExpectVerbose(const ToolRun &run, const std::string &file, size_t first,
                   const std::vector<std::string> &inputs) {
    std::vector<PageFacts> facts = ReadFacts(file);
    std::vector<std::string> lines;
    for (const std::string &line : Lines(run.errors)) {
        if (line.starts_with("vavevar: page "))
            lines.push_back(line);
    }
    ASSERT_EQ(facts.size(), first + inputs.size()) << file;
    ASSERT_EQ(lines.size(), inputs.size()) << run.errors;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const PageFacts &f = facts[first + i];
        char want[512];
        std::snprintf(want, sizeof want,
                      "vavevar: page %zu (%s): %u x %u, %u-bit, %s%s, %u strip%s, %llu bytes%s",
                      first + i + 1, inputs[i].c_str(), f.width, f.height, f.depth,
                      SchemeName(f.compression).c_str(),
                      f.predictor == 2 ? " with predictor 2" : "", f.strips,
                      f.strips == 1 ? "" : "s", static_cast<unsigned long long>(f.bytes), f.tags.c_str());
        EXPECT_EQ(lines[i], want) << file;
    }
}

TEST_F(ArgsTest, VerboseLinesTellWhatTheFileHolds) {
    Fixture tall = MakePnm({"tall.pgm", 5, 255}, 301, 90);
    std::string inTall = Put(tall);
    std::string file = Path("v.tif");
    std::vector<std::string> inputs{inPbm, inTall, inColour, inPalette4};
    ToolRun run =
        RunTool({"-qv", "-c", "lzw", "-r", "7", inPbm, inTall, inColour, inPalette4, "-o", file});
    ASSERT_EQ(run.status, 0) << run.errors;
    // -c lzw on the 1-bit page is announced before it is written; its -v line follows.
    ASSERT_EQ(run.errors.rfind("vavevar: " + inPbm + ": the filter writes 1-bit", 0), 0u);
    ExpectVerbose(run, file, 0, inputs);
    EXPECT_GT(ReadFacts(file)[1].strips, 1u);
    // Appended, in both byte orders and to a BigTIFF file, the lines describe the new pages, as
    // pages 5 and 6.
    std::string big = Path("v_big.tif"), bigTiff = Path("v_bigtiff.tif");
    ASSERT_EQ(std::system(("tiffcp -B " + file + " " + big).c_str()), 0);
    ASSERT_EQ(std::system(("tiffcp -8 -B " + file + " " + bigTiff).c_str()), 0);
    for (const std::string &target : {file, big, bigTiff}) {
        run = RunTool({"-q", "--verbose", "-a", "-cg4", inPbm, inGrey, "-o", target});
        ASSERT_EQ(run.status, 0) << run.errors;
        ExpectVerbose(run, target, 4, {inPbm, inGrey});
        std::vector<TiffPage> pages = ReadTiff(target);
        ASSERT_EQ(pages.size(), 6u);
        ExpectPage(pages[4], pbm, pbm.colours, target + " page 5");
        ExpectPage(pages[5], grey, grey.colours, target + " page 6");
    }
}

TEST_F(ArgsTest, GreyAndColourLzwPagesGetPredictorTwo) {
    // This order is shared with inputs and with the predictors of each case; a change to one needs
    // the same change in the others.
    const Fixture *all[] = {&grey, &colour, &palette8, &palette4, &pbm};
    std::vector<std::string> inputs{inGrey, inColour, inPalette8, inPalette4, inPbm};
    struct Case {
        std::vector<std::string> args;
        // 1 means no predictor and 2 horizontal differencing. The 8-bit palette page shows the
        // difference between default and request: it gets 1 with plain LZW but 2 when
        // --predictor=2 asks for it. The 4-bit and 1-bit pages stay at 1 in every case.
        uint16_t predictors[5]; // grey, colour, 8-bit palette, 4-bit palette, 1-bit
        const char *announced;  // for the 4- and 1-bit pages
    } cases[] = {
        {{"-c", "lzw"}, {2, 2, 1, 1, 1}, nullptr},
        {{"-c", "lzw", "--predictor", "none"}, {1, 1, 1, 1, 1}, nullptr},
        {{"-c", "lzw", "--predictor=2"},
         {2, 2, 2, 1, 1},
         "the filter writes no predictor for 4-bit images (Predictor 2 applies only"},
        {{"-c", "lzw", "--option", "TIFF_PREDICTOR=1"}, {1, 1, 1, 1, 1}, nullptr},
        {{"--option", "COMPRESS=ON"}, {2, 2, 1, 1, 1}, nullptr},
        {{}, {1, 1, 1, 1, 1}, nullptr},
        {{"--predictor", "2"},
         {1, 1, 1, 1, 1},
         "g.pgm: the filter writes no predictor for 8-bit images without LZW (-c lzw"},
    };
    int n = 0;
    for (const Case &c : cases) {
        std::string out = Path("p" + std::to_string(++n) + ".tif");
        std::vector<std::string> args = c.args;
        args.push_back("-q");
        args.insert(args.end(), inputs.begin(), inputs.end());
        args.insert(args.end(), {"-o", out});
        ToolRun run = RunTool(args);
        ASSERT_EQ(run.status, 0) << run.errors;
        // Null means that the messages are not examined, not that there are none: every -c lzw run
        // has a 1-bit page, for which another scheme is announced.
        if (c.announced != nullptr) {
            EXPECT_NE(run.errors.find(c.announced), std::string::npos) << n << ": " << run.errors;
        }
        std::vector<PageFacts> facts = ReadFacts(out);
        std::vector<TiffPage> pages = ReadTiff(out);
        ASSERT_EQ(facts.size(), 5u);
        ASSERT_EQ(pages.size(), 5u);
        // The tag and the pixels are checked separately. A page could carry the right predictor
        // tag over data that was never differenced, and only decoding it would reveal that.
        for (size_t i = 0; i < 5; ++i) {
            std::string what = "case " + std::to_string(n) + " " + all[i]->name;
            EXPECT_EQ(facts[i].predictor, c.predictors[i]) << what;
            ExpectPage(pages[i], *all[i], all[i]->colours, what);
        }
    }
}

// Pages large enough for the filter to share their strips among threads come out the same for
// every thread count.
TEST_F(ArgsTest, EveryThreadCountWritesTheSameFile) {
    const Fixture big = MakePnm({"big.ppm", 6, 255}, 1500, 700);
    const std::string in = Put(big);
    for (const char *threads : {"-j1", "-j2", "-j8", "--threads=auto"}) {
        // Colour LZW with its predictor, and a dithered page in Group 4.
        for (const char *scheme : {"-clzw", "-cg4"}) {
            const std::string out = Path(std::string("t") + threads + scheme + ".tif");
            std::vector<std::string> args = {"-q", threads, scheme, in, "-o", out};
            if (scheme[2] == 'g')
                args.push_back("--dither");
            ToolRun run = RunTool(args, {kFixedWritingTime});
            ASSERT_EQ(run.status, 0) << run.errors;
            const std::string one = Path(std::string("t-j1") + scheme + ".tif");
            EXPECT_EQ(ReadFile(out), ReadFile(one)) << threads << " " << scheme;
        }
    }
    std::vector<TiffPage> pages = ReadTiff(Path("t-j8-clzw.tif"));
    ASSERT_EQ(pages.size(), 1u);
    ExpectPage(pages[0], big, big.colours, "8 threads");
}

// --bigtiff and --option TIFF_BIGTIFF choose the form of a new file, which -v announces when it
// is BigTIFF; a file appended to keeps its own form, and one asked for otherwise says so.
TEST_F(ArgsTest, TheFormOfANewFileAndOfOneAppendedTo) {
    const std::string kept = ", which keeps its form: the pages are added as ";
    struct Case {
        std::vector<std::string> args;
        const char *pszBase;   // a file to append to, made with these options first; nullptr: new
        bool bigTiff;          // the file's form afterwards
        std::string announced; // in standard error; empty: nothing
    } cases[] = {
        {{"--bigtiff", "on"}, nullptr, true, ": a BigTIFF file (--bigtiff on)\n"},
        {{"--bigtiff=OFF"}, nullptr, false, ""},
        {{"--bigtiff", "auto"}, nullptr, false, ""},
        {{}, nullptr, false, ""},
        {{"--option", "tiff_bigtiff=on"}, nullptr, true, ": a BigTIFF file (--bigtiff on)\n"},
        {{"--bigtiff", "on", "--option", "TIFF_BIGTIFF=OFF"}, nullptr, false, ""},
        {{"-a", "--bigtiff", "off"},
         "on",
         true,
         ": a BigTIFF file" + kept + "BigTIFF pages (--bigtiff chooses"},
        {{"-a", "--bigtiff", "on"},
         "off",
         false,
         ": a classic TIFF file" + kept + "classic pages (--bigtiff"},
        {{"-a"}, "on", true, ""},
        {{"-a", "--bigtiff", "on"}, "on", true, ""},
    };
    int n = 0;
    for (const Case &c : cases) {
        const std::string out = Path("form" + std::to_string(++n) + ".tif");
        const std::string what = "case " + std::to_string(n);
        if (c.pszBase != nullptr) {
            ASSERT_EQ(RunTool({"-q", "--bigtiff", c.pszBase, inGrey, "-o", out}).status, 0) << what;
        }
        std::vector<std::string> args = {"-qv", inPbm, "-o", out};
        args.insert(args.begin(), c.args.begin(), c.args.end());
        ToolRun run = RunTool(args);
        ASSERT_EQ(run.status, 0) << what << ": " << run.errors;
        std::string announced;
        for (const std::string &line : Lines(run.errors))
            if (!line.starts_with("vavevar: page "))
                announced += line + "\n";
        if (c.announced.empty())
            EXPECT_EQ(announced, "") << what;
        else
            EXPECT_NE(announced.find(out + c.announced), std::string::npos)
                << what << ": " << announced;
        EXPECT_EQ(ReadFile(out)[2] == '+', c.bigTiff) << what;
        std::vector<const Fixture *> want = {&pbm};
        if (c.pszBase != nullptr)
            want.insert(want.begin(), &grey);
        ExpectPages(out, want, what);
        ExpectVerbose(run, out, want.size() - 1, {inPbm});
    }
}

// A page that would take a classic file past 4 GiB (a sparse one, a few hundred bytes short of
// it) is refused with the filter's text and the option that helps, and the file is left as it
// was; a BigTIFF file of the same length takes it.
TEST_F(ArgsTest, APagePastTheFourGibibytesOfAClassicFileNamesBigTiff) {
    for (const char *form : {"off", "on"}) {
        const std::string out = Path(std::string("near4g_") + form + ".tif");
        ASSERT_EQ(RunTool({"-q", "--bigtiff", form, inGrey, "-o", out}).status, 0);
        const std::vector<uint8_t> head = ReadFile(out);
        ASSERT_EQ(truncate(out.c_str(), 0xFFFFFF00), 0);
        ToolRun run = RunTool({"-q", "-a", inColour, "-o", out});
        struct stat st {};
        ASSERT_EQ(stat(out.c_str(), &st), 0);
        if (form[1] == 'f') {
            EXPECT_EQ(run.status, 4);
            EXPECT_NE(run.errors.find(
                          out + ": the filter could not finish the page: " VAVEVAR_MSG_4
                                " (filter error 4); --bigtiff on makes a new file a BigTIFF file"),
                      std::string::npos)
                << run.errors;
            EXPECT_EQ(st.st_size, 0xFFFFFF00);
            std::vector<uint8_t> now(head.size());
            std::ifstream(out, std::ios::binary)
                .read(reinterpret_cast<char *>(now.data()),
                      static_cast<std::streamsize>(now.size()));
            EXPECT_EQ(now, head);
        } else {
            EXPECT_EQ(run.status, 0) << run.errors;
            EXPECT_GT(st.st_size, 0xFFFFFF00);
            std::vector<TiffPage> pages = ReadTiff(out);
            ASSERT_EQ(pages.size(), 2u);
            ExpectPage(pages[1], colour, colour.colours, "past 4 GiB");
        }
        std::remove(out.c_str());
    }
}

} // namespace
