// The tags of the host's pages, read back with libtiff: the inputs' colour profiles and
// Orientations, grey pages, DateTime and the --tag texts, the page bit and PageNumber of a file
// of several pages, what -v names; and the archive validator checkit_tiff over the host's
// uncompressed pages, its messages kept among the figures.
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <ctime>
#include <fstream>
#include <set>

#include "tests/host/tooltest.h"
#include "tests/support/figures.h"
#include "support/tiffwalk.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Binary mode keeps each byte as stored. A path that cannot be opened gives an empty vector and no
// error.
Bytes ReadBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    // The braces make a default iterator, which stands for the end of the stream.
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// libtiff calls this for warnings and errors alike, with user being the string registered in
// ReadPageTags. Returning 1 marks the message as handled, so that libtiff does not pass it on to
// its global handler as well.
int KeepMessage(TIFF *, void *user, const char *module, const char *fmt, va_list ap) {
    // vsnprintf cuts a longer message at 511 characters and still ends it with a null.
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    *static_cast<std::string *>(user) += std::string(module != nullptr ? module : "") + ": " + text + "\n";
    return 1;
}

// What libtiff reads of a page's tags; every warning and error it gave on the way.
struct ShownTags {
    Bytes profile;
    // TIFFGetField leaves its target alone when a tag is absent, so these zeros survive.
    // Orientation has no value 0 in TIFF, so there 0 means no tag.
    uint16_t orientation = 0, photometric = 0;
    bool colorMap = false;
    uint32_t subfile = 0;
    // Kept apart from page and total because 0 of 0 is a real PageNumber: the first page of a
    // document of unknown length.
    bool numbered = false;
    uint16_t page = 0, total = 0;
    std::string dateTime, artist, copyright;
};

// Reads the tags of each directory in file order. A file that does not open gives no pages, and
// the reason is in messages, which must outlive the open file because the handlers write to it.
std::vector<ShownTags> ReadPageTags(const std::string &path, std::string &messages) {
    std::vector<ShownTags> pages;
    TIFFOpenOptions *opts = TIFFOpenOptionsAlloc();
    // The handlers go into the open options because TIFFOpenExt already reads the first directory;
    // set any later, they would miss what it says about that one.
    TIFFOpenOptionsSetErrorHandlerExtR(opts, KeepMessage, &messages);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, KeepMessage, &messages);
    TIFF *tif = TIFFOpenExt(path.c_str(), "r", opts);
    // libtiff has copied what it needs from the options by now, so they can go even when the open
    // failed.
    TIFFOpenOptionsFree(opts);
    if (tif == nullptr)
        return pages;
    // Opening has loaded the first directory, so the body runs once before TIFFReadDirectory moves
    // on; that returns 0 after the last one.
    do {
        ShownTags t;
        uint32_t length = 0;
        // data, text and map receive pointers to memory that libtiff owns and gives up at the next
        // directory, so the profile and the texts are copied into t.
        void *data = nullptr;
        char *text = nullptr;
        uint16_t *map[3] = {};
        if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &length, &data) == 1)
            t.profile.assign(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + length);
        TIFFGetField(tif, TIFFTAG_ORIENTATION, &t.orientation);
        TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &t.photometric);
        // Only the presence of the map counts here, but libtiff needs three pointers to hand over
        // its red, green and blue tables.
        t.colorMap = TIFFGetField(tif, TIFFTAG_COLORMAP, &map[0], &map[1], &map[2]) == 1;
        TIFFGetField(tif, TIFFTAG_SUBFILETYPE, &t.subfile);
        t.numbered = TIFFGetField(tif, TIFFTAG_PAGENUMBER, &t.page, &t.total) == 1;
        // Pairs each text tag with the member that takes it; a tag that the page lacks leaves its
        // string empty.
        for (auto [tag, field] : {std::pair{TIFFTAG_DATETIME, &t.dateTime}, {TIFFTAG_ARTIST, &t.artist},
                                  {TIFFTAG_COPYRIGHT, &t.copyright}})
            if (TIFFGetField(tif, tag, &text) == 1)
                *field = text;
        pages.push_back(t);
    } while (TIFFReadDirectory(tif));
    TIFFClose(tif);
    return pages;
}

// Tests run the tool, then read its output through Tags, so each file they look at also passes the
// checks made there.
class TagsTest : public ToolTest {
  protected:
    static const std::string &Images() {
        // A static local, so the script runs once for the whole test program, at the first use.
        // The tests share these images and must write their outputs elsewhere, through Path.
        static const std::string images = MakeImages("tag_images.py");
        return images;
    }
    std::string Image(const std::string &name) const { return Images() + "/" + name; }
    // The pages' tags, with the check that libtiff reads the file without a warning and that the
    // tests' own walker finds every directory and value on a word boundary.
    std::vector<ShownTags> Tags(const std::string &file) const {
        std::string messages;
        std::vector<ShownTags> pages = ReadPageTags(file, messages);
        // EXPECT and not ASSERT: an ASSERT returns without a value, which a function that returns
        // the pages cannot do.
        EXPECT_EQ(messages, "") << file;
        std::vector<STOREDOFFSET> offsets;
        EXPECT_TRUE(WalkStoredOffsets(ReadBytes(file), &offsets)) << file;
        // TIFF wants values and directories to begin at even offsets: 200 passes, 201 fails and is
        // reported with its tag.
        for (const STOREDOFFSET &at : offsets)
            EXPECT_EQ(at.qwOffset % 2, 0u) << file << ": tag " << at.wTag;
        return pages;
    }
};

// One run of the tool and what its single page must show. The same input may come back with other
// args.
struct InputCase {
    const char *input;
    std::vector<std::string> args;
    const char *profile;    // the .icc file beside the input whose bytes the page holds, or null
    uint16_t orientation;   // 0: none
    const char *warning;    // what standard error must say, or null for nothing
};

TEST_F(TagsTest, PagesCarryTheirInputsProfileAndOrientation) {
    // Shared by the cases whose profile does not suit the page: the run still succeeds, without
    // the profile but with this warning.
    const char *leftOut = "the input's ICC profile is left out: the filter refused it";
    const InputCase cases[] = {
        {"rgb_icc.png", {}, "rgb_icc.png.icc", 0, nullptr},
        {"rgb_icc_6.jpg", {}, "rgb_icc_6.jpg.icc", 6, nullptr},
        {"rgb_icc_6.jpg", {"-c", "lzw"}, "rgb_icc_6.jpg.icc", 6, nullptr},
        {"rgb_icc_3.tif", {}, "rgb_icc_3.tif.icc", 3, nullptr},
        {"grey_icc.png", {}, "grey_icc.png.icc", 0, nullptr},
        {"rgb_1.jpg", {}, nullptr, 0, nullptr},
        {"rgb_icc_6.jpg", {"--no-profile"}, nullptr, 6, nullptr},
        {"rgb_icc_6.jpg", {"--strip"}, nullptr, 0, nullptr},
        // A page made 1-bit no longer has the colours the profile describes.
        {"rgb_icc_6.jpg", {"--threshold", "128", "-c", "g4"}, nullptr, 6, nullptr},
        {"grey_icc.png", {"--dither"}, nullptr, 0, nullptr},
        // A grey profile does not describe a palette page, nor a CMYK profile an RGB one.
        {"grey_icc.png", {"--grey", "palette"}, nullptr, 0, leftOut},
        {"cmyk_icc.jpg", {}, nullptr, 0, leftOut},
    };
    // Numbers the outputs, since several cases use the same input and would otherwise write to one
    // name.
    int n = 0;
    for (const InputCase &c : cases) {
        const std::string out = Path("in" + std::to_string(++n) + ".tif");
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-q", Image(c.input), "-o", out});
        const ToolRun run = RunTool(args);
        const std::string what = std::string(c.input) + " case " + std::to_string(n);
        ASSERT_EQ(run.status, 0) << what << run.errors;
        // Compares "found" with "wanted". When no warning is expected the text sought is the
        // tool's own name, which begins its messages, so a message of that form fails the case.
        EXPECT_EQ(run.errors.find(c.warning != nullptr ? c.warning : "vavevar") != std::string::npos,
                  c.warning != nullptr) << what << ": " << run.errors;
        const std::vector<ShownTags> pages = Tags(out);
        ASSERT_EQ(pages.size(), 1u) << what;
        // The profile must match the .icc file byte for byte; a null profile stands for a page
        // without one.
        EXPECT_EQ(pages[0].profile, c.profile != nullptr ? ReadBytes(Image(c.profile)) : Bytes{}) << what;
        EXPECT_EQ(pages[0].orientation, c.orientation) << what;
    }
}

// A BigTIFF page carries the same tags: a new file of the filter's (Intel order), and a page
// appended to a big-endian BigTIFF file of libtiff's, the second page of its file.
TEST_F(TagsTest, BigTiffPagesCarryTheTagsInBothByteOrders) {
    const std::string made = Path("made.tif"), onto = Path("onto.tif");
    // --strip leaves the first page without the tags under test; tiffcp then rewrites it as
    // BigTIFF (-8) in big-endian order (-B), giving a file that the tool can append to but did not
    // lay out itself.
    ASSERT_EQ(RunTool({"-q", "--strip", Image("scan.png"), "-o", Path("first.tif")}).status, 0);
    ASSERT_EQ(std::system(("tiffcp -8 -B " + Path("first.tif") + " " + onto).c_str()), 0);
    // The two outputs go through the same checks; out == onto then tells the appended page from
    // the new file.
    for (const auto &[out, args] : {std::pair{made, std::vector<std::string>{"--bigtiff", "on"}},
                                    {onto, std::vector<std::string>{"-a"}}}) {
        std::vector<std::string> all = args;
        all.insert(all.end(), {"-q", "--tag", "Artist=A. Scanner", Image("rgb_icc_6.jpg"), "-o", out});
        // Fixes the time of writing, so that DateTime can be compared with an exact text below.
        const ToolRun run = RunTool(all, {"SOURCE_DATE_EPOCH=1700000000"});
        ASSERT_EQ(run.status, 0) << out << ": " << run.errors;
        const Bytes head = ReadBytes(out);
        ASSERT_GE(head.size(), 4u);
        EXPECT_EQ(head[0], out == made ? 'I' : 'M') << out;
        // The version number follows the two-byte order mark and is 43 for BigTIFF, 42 for classic
        // TIFF. Its low byte comes first in Intel order, at offset 2, and last in big-endian
        // order, at offset 3.
        EXPECT_EQ(head[out == made ? 2 : 3], 43) << out << ": a BigTIFF file";
        const std::vector<ShownTags> pages = Tags(out);
        ASSERT_EQ(pages.size(), out == made ? 1u : 2u) << out;
        // The page that this run wrote is the last one in either file.
        const ShownTags &page = pages.back();
        EXPECT_EQ(page.profile, ReadBytes(Image("rgb_icc_6.jpg.icc"))) << out;
        EXPECT_EQ(page.orientation, 6) << out;
        EXPECT_EQ(page.artist, "A. Scanner") << out;
        EXPECT_EQ(page.dateTime, "2023:11:14 22:13:20") << out;
        // The new file has one page and so no number; the appended page makes its file one of
        // several.
        EXPECT_EQ(page.numbered, out == onto) << out;
        EXPECT_EQ(page.subfile, out == onto ? uint32_t{FILETYPE_PAGE} : 0u) << out;
        if (out == onto) {
            // Pages count from 0, so the second is 1. The total stays 0, for unknown, because
            // --page-total is not given.
            EXPECT_EQ(page.page, 1) << out;
            EXPECT_EQ(page.total, 0) << out;
        }
    }
}

TEST_F(TagsTest, GreyInputsAreGreyPagesUnlessAskedForPalettePages) {
    const Fixture grey = MakePnm({"g.pgm", 5, 255});
    const std::string in = Put(grey);
    // In the last case TIFF_GREY=ON, passed straight through with --option, prevails over --grey
    // palette.
    struct {
        std::vector<std::string> args;
        uint16_t photometric;
    } cases[] = {{{}, PHOTOMETRIC_MINISBLACK},
                 {{"-c", "lzw"}, PHOTOMETRIC_MINISBLACK},
                 {{"--grey", "palette"}, PHOTOMETRIC_PALETTE},
                 {{"--grey", "palette", "--option", "TIFF_GREY=ON"}, PHOTOMETRIC_MINISBLACK}};
    int n = 0;
    for (const auto &c : cases) {
        const std::string out = Path("grey" + std::to_string(++n) + ".tif");
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-q", in, "-o", out});
        ASSERT_EQ(RunTool(args).status, 0);
        const std::vector<ShownTags> tags = Tags(out);
        ASSERT_EQ(tags.size(), 1u);
        EXPECT_EQ(tags[0].photometric, c.photometric) << n;
        // A colour map must be there for palette pages and must be missing from grey ones.
        EXPECT_EQ(tags[0].colorMap, c.photometric == PHOTOMETRIC_PALETTE) << n;
        // Whichever way the page is stored, its decoded pixels must equal the input's.
        ExpectPages(out, {&grey}, "grey case " + std::to_string(n));
    }
}

// Page i of the file is page i of a document of total pages (0: unknown) when it is numbered;
// a file of one page carries neither the page bit nor PageNumber.
void ExpectNumbered(const std::vector<ShownTags> &pages, size_t count, uint16_t total,
                    const std::string &what) {
    // Ends only this function when the count is wrong; the calling test goes on to its next file.
    ASSERT_EQ(pages.size(), count) << what;
    for (size_t i = 0; i < pages.size(); ++i) {
        EXPECT_EQ(pages[i].subfile, count > 1 ? uint32_t{FILETYPE_PAGE} : 0u) << what << " page " << i;
        // Number and page bit go together: both on every page of a file of several, neither on a
        // lone page, whatever total was passed.
        EXPECT_EQ(pages[i].numbered, count > 1) << what << " page " << i;
        if (count > 1) {
            EXPECT_EQ(pages[i].page, i) << what;
            EXPECT_EQ(pages[i].total, total) << what;
        }
    }
}

// The steps build on each other: fax.tif is later an input, and fax_total.tif and single.tif are
// appended to further down, so their order matters.
TEST_F(TagsTest, PagesOfAFileOfSeveralCarryThePageBitAndTheirNumber) {
    std::vector<Fixture> scans;
    std::vector<std::string> inputs;
    for (int i = 0; i < 10; ++i) {
        // The widths run from 40 to 49, so pages that change places cannot pass for one another in
        // the last comparison.
        scans.push_back(MakePnm({("s" + std::to_string(i) + ".pbm").c_str(), 4, 1}, 40 + i, 30));
        inputs.push_back(Put(scans.back()));
    }
    // Takes args by value and adds the output to its own copy, so fax can be used again. A failed
    // run is recorded, and the test goes on.
    auto run = [&](std::vector<std::string> args, const std::string &out) {
        args.insert(args.end(), {"-q", "-o", out});
        const ToolRun r = RunTool(args);
        EXPECT_EQ(r.status, 0) << r.errors;
    };
    std::vector<std::string> fax = {"-c", "g4"};
    fax.insert(fax.end(), inputs.begin(), inputs.end());
    run(fax, Path("fax.tif"));
    ExpectNumbered(Tags(Path("fax.tif")), 10, 0, "ten inputs");
    // The option comes after the inputs here and before them further down; it must work in both
    // places.
    fax.push_back("--page-total");
    run(fax, Path("fax_total.tif"));
    ExpectNumbered(Tags(Path("fax_total.tif")), 10, 10, "ten inputs, --page-total");
    // One input of ten pages: each page learns that another follows once its rows are in.
    run({Path("fax.tif")}, Path("one_input.tif"));
    ExpectNumbered(Tags(Path("one_input.tif")), 10, 0, "a ten-page input");
    // With --page-total, even the first page must name all ten, though they come from a single
    // input.
    run({"--page-total", Path("fax.tif")}, Path("one_input_total.tif"));
    ExpectNumbered(Tags(Path("one_input_total.tif")), 10, 10, "a ten-page input, --page-total");
    // Raw PBM images may follow one another in a stream, so two files joined end to end make an
    // input of two pages.
    std::vector<uint8_t> stream = scans[0].bytes;
    stream.insert(stream.end(), scans[1].bytes.begin(), scans[1].bytes.end());
    const ToolRun piped = RunToolPiped({"-q", "-", "-o", Path("piped.tif")}, stream);
    ASSERT_EQ(piped.status, 0) << piped.errors;
    ExpectNumbered(Tags(Path("piped.tif")), 2, 0, "a stream of two pages");
    run({inputs[0]}, Path("single.tif"));
    ExpectNumbered(Tags(Path("single.tif")), 1, 0, "one page");
    // Asking for the total does not by itself number a lone page.
    run({"--page-total", inputs[0]}, Path("single_total.tif"));
    ExpectNumbered(Tags(Path("single_total.tif")), 1, 0, "one page, --page-total");
    // Appended pages are numbered as the file counts them; the old pages keep their own.
    run({"-a", "--page-total", inputs[0], inputs[1]}, Path("fax_total.tif"));
    // Ten pages written with a total of 10 have grown by two: page 9 still says 10, while the new
    // pages are 10 and 11, and the last gives the new total of 12.
    std::vector<ShownTags> grown = Tags(Path("fax_total.tif"));
    ASSERT_EQ(grown.size(), 12u);
    EXPECT_EQ(grown[9].total, 10);
    EXPECT_EQ(grown[10].page, 10);
    EXPECT_EQ(grown[11].page, 11);
    EXPECT_EQ(grown[11].total, 12);
    run({"-a", inputs[0]}, Path("single.tif"));
    // The first page was written alone and stays unnumbered after the append; the second is page 1
    // of an unknown total.
    std::vector<ShownTags> two = Tags(Path("single.tif"));
    ASSERT_EQ(two.size(), 2u);
    EXPECT_FALSE(two[0].numbered);
    EXPECT_TRUE(two[1].numbered && two[1].page == 1 && two[1].total == 0);
    ExpectPages(Path("fax.tif"), {&scans[0], &scans[1], &scans[2], &scans[3], &scans[4], &scans[5],
                                  &scans[6], &scans[7], &scans[8], &scans[9]}, "fax");
    // --strip takes away the page bit, the number and DateTime even in a file of two pages.
    run({"--strip", inputs[0], inputs[1]}, Path("stripped.tif"));
    for (const ShownTags &page : Tags(Path("stripped.tif")))
        EXPECT_TRUE(page.subfile == 0 && !page.numbered && page.dateTime.empty());
}

TEST_F(TagsTest, DateTimeIsTheTimeOfWritingUnlessATagGivesIt) {
    const Fixture grey = MakePnm({"g.pgm", 5, 255});
    const std::string in = Put(grey);
    char before[32], after[32];
    // The clock is read before and after the run, so the page's time must fall between the two
    // however long the run takes.
    const time_t start = std::time(nullptr);
    std::strftime(before, sizeof before, "%Y:%m:%d %H:%M:%S", std::localtime(&start));
    ASSERT_EQ(RunTool({"-q", in, "-o", Path("now.tif")}).status, 0);
    const time_t end = std::time(nullptr);
    std::strftime(after, sizeof after, "%Y:%m:%d %H:%M:%S", std::localtime(&end));
    const std::string written = Tags(Path("now.tif")).at(0).dateTime;
    // The fields go from year to second with leading zeros, so comparing the texts compares the
    // times. Both limits are local time, which is thus what the page must hold.
    EXPECT_TRUE(written >= before && written <= after) << written;
    // The names are written in three different letter cases, and each must be recognised. The
    // DateTime given here replaces the clock's.
    const ToolRun run = RunTool({"-q", "--tag", "datetime=1999:12:31 23:59:59", "--tag", "ARTIST=A. Scanner",
                                 "--tag", "Copyright=(c) the archive", in, "-o", Path("given.tif")});
    ASSERT_EQ(run.status, 0) << run.errors;
    const ShownTags given = Tags(Path("given.tif")).at(0);
    EXPECT_EQ(given.dateTime, "1999:12:31 23:59:59");
    EXPECT_EQ(given.artist, "A. Scanner");
    EXPECT_EQ(given.copyright, "(c) the archive");
}

// SOURCE_DATE_EPOCH's seconds, read in UTC whatever the zone (here 14 hours ahead of UTC, a day
// later by the clock for most of them), take the place of the clock; --tag and --strip still
// decide; a value that is no such number is refused before anything is made.
TEST_F(TagsTest, SourceDateEpochGivesTheTimeOfWritingInUtc) {
    const std::string in = Put(MakePnm({"g.pgm", 5, 255}));
    // In a POSIX TZ value the sign is reversed: -14 means 14 hours ahead of UTC. A tool that used
    // local time would give 2023:11:15 12:13:20 for 1700000000.
    const std::string ahead = "TZ=AHEAD-14";
    // Covers the first second of the epoch, a leap day, and the last second of the year 9999, the
    // last that a four-digit year can hold.
    const struct {
        const char *epoch;
        std::vector<std::string> args;
        const char *dateTime; // empty: none
    } taken[] = {
        {"0", {}, "1970:01:01 00:00:00"},
        {"951782400", {}, "2000:02:29 00:00:00"},
        {"1700000000", {}, "2023:11:14 22:13:20"},
        {"253402300799", {}, "9999:12:31 23:59:59"},
        {"0", {"--tag", "DateTime=1999:12:31 23:59:59"}, "1999:12:31 23:59:59"},
        {"0", {"--strip"}, ""},
    };
    int n = 0;
    for (const auto &c : taken) {
        const std::string out = Path("epoch" + std::to_string(++n) + ".tif");
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-q", in, "-o", out});
        // The second argument holds environment settings for the child run, so the test's own zone
        // and clock play no part.
        const ToolRun run = RunTool(args, {std::string("SOURCE_DATE_EPOCH=") + c.epoch, ahead});
        ASSERT_EQ(run.status, 0) << c.epoch << ": " << run.errors;
        EXPECT_EQ(Tags(out).at(0).dateTime, c.dateTime) << c.epoch << " case " << n;
    }
    // Only plain decimal digits up to the limit pass: signs, blanks, fractions and hexadecimal are
    // refused, as are 253402300800, one past the limit, and a number too large for 64 bits.
    for (const char *epoch : {"", "x", "-1", "+1", "1.5", " 1", "1 ", "0x10", "253402300800",
                              "99999999999999999999999"}) {
        const ToolRun run =
            RunTool({"-q", in, "-o", Path("refused.tif")}, {std::string("SOURCE_DATE_EPOCH=") + epoch});
        EXPECT_EQ(run.status, 2) << "'" << epoch << "'";
        // The whole of standard error is compared, so nothing else may be printed, and the value
        // must be quoted just as it was given, blanks included.
        EXPECT_EQ(run.errors, std::string("vavevar: SOURCE_DATE_EPOCH: bad value '") + epoch +
                                  "' (the seconds since 1970-01-01 00:00:00 UTC in decimal digits, "
                                  "up to 253402300799)\n");
        // access returns -1 when the name is not there: the refusal has to come before the output
        // is created.
        EXPECT_EQ(access(Path("refused.tif").c_str(), F_OK), -1) << "'" << epoch << "'";
    }
}

TEST_F(TagsTest, TagValuesThatThePageCannotTakeAreUsageErrors) {
    const Fixture grey = MakePnm({"g.pgm", 5, 255});
    const std::string in = Put(grey);
    // Each message is a part of what must be printed. For DateTime, "not a count" is about length,
    // as with "today", and "not a value" is about content: 30 February has the right length but is
    // no date.
    const struct {
        const char *tag;
        const char *message;
    } cases[] = {
        {"Software=me", "unknown tag 'Software' for --tag (DocumentName, ImageDescription, Make, Model, "
                        "PageName, DateTime, Artist, Copyright)"},
        {"Orientation=6", "unknown tag 'Orientation' for --tag"},
        {"DateTime=2024:02:30 10:00:00", "bad value '2024:02:30 10:00:00' for --tag DateTime "
                                         "(YYYY:MM:DD HH:MM:SS: not a value that the tag takes)"},
        {"DateTime=today", "for --tag DateTime (YYYY:MM:DD HH:MM:SS: not a count that the tag takes)"},
        {"Artist=Zo\xc3\xab", "for --tag Artist (7-bit ASCII: not a value that the tag takes)"},
        {"Artist=", "for --tag Artist (7-bit ASCII: not a count that the tag takes)"},
        {"=x", "bad value '=x' for --tag (NAME=VALUE)"},
        {"Artist", "bad value 'Artist' for --tag (NAME=VALUE)"},
    };
    for (const auto &c : cases) {
        // The input is a good one, so the refusal can only be due to the tag.
        const ToolRun run = RunTool({"-q", "--tag", c.tag, in, "-o", Path("refused.tif")});
        EXPECT_EQ(run.status, 2) << c.tag;
        EXPECT_NE(run.errors.find(c.message), std::string::npos) << c.tag << ": " << run.errors;
        EXPECT_EQ(access(Path("refused.tif").c_str(), F_OK), -1) << c.tag;
    }
}

// checkit_tiff's errors about a file, each without its line number in the profile, joined by
// " | "; "valid" for none.
std::string Validate(const char *profile, const std::string &file) {
    // 2>&1 joins standard error to the output, so popen's single pipe carries both.
    const std::string cmd = std::string("checkit_tiff -q /usr/share/checkit_tiff/example_configs/") +
                            profile + " " + file + " 2>&1";
    std::string text, errors;
    FILE *p = popen(cmd.c_str(), "r");
    // Pieces are gathered into one text first, so a line longer than the buffer is whole again
    // before it is split below.
    for (char line[1024]; p != nullptr && std::fgets(line, sizeof line, p) != nullptr;)
        text += line;
    if (p != nullptr)
        pclose(p);
    // Goes from newline to newline; text after the last newline is not looked at.
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = text.substr(at, end - at);
        // The prefix is five characters long, so the message starts at 5 and runs up to "
        // (lineno". Without that suffix, find gives npos and substr takes the rest of the line.
        if (line.starts_with("(EE)\t"))
            errors += (errors.empty() ? "" : " | ") + line.substr(5, line.find(" (lineno") - 5);
    }
    return errors.empty() ? "valid" : errors;
}

// What each of checkit_tiff's errors is about: the tag it begins with ("tag 305 (Software)"), or
// "general" for the file's own layout.
std::set<std::string> BlamedTags(const std::string &errors) {
    // A set, so several errors about one tag count once and the result can be compared with an
    // expected set.
    std::set<std::string> tags;
    for (size_t at = 0; errors != "valid" && at < errors.size();) {
        // After the last separator find gives npos, which min turns into the end of the text.
        const size_t end = std::min(errors.find(" | ", at), errors.size());
        const std::string error = errors.substr(at, end - at);
        // For "tag 305 (Software)" the space after the number is at 7, so three characters from 4
        // are taken: "305".
        tags.insert(error.starts_with("tag ") ? error.substr(4, error.find(' ', 4) - 4) : "general");
        // Skips the three characters of " | ". After the last error this lands past the end, which
        // stops the loop.
        at = end + 3;
    }
    return tags;
}

// The set is ordered as text, so the same tags give the same line in the figures on each run.
std::string Joined(const std::set<std::string> &words) {
    std::string text;
    for (const std::string &word : words)
        text += (text.empty() ? "" : ", ") + word;
    return text;
}

TEST_F(TagsTest, TheArchiveProfileAcceptsUncompressedScansAndProfiledColour) {
    const struct {
        const char *name;
        // Goes to the command line as it stands, so it may hold options as well, as the bilevel
        // case does.
        std::vector<std::string> inputs;
        bool append; // onto the grey scan's file
    } files[] = {
        {"grey scan", {Image("scan.png")}, false},
        {"grey scan with its profile", {Image("grey_icc.png")}, false},
        {"RGB with its profile", {Image("rgb_icc.png")}, false},
        {"bilevel scan", {"--threshold", "128", Image("scan.png")}, false},
        {"RGB appended to an empty file", {Image("rgb_icc.png")}, true},
        {"RGB appended to the grey scan", {Image("rgb_icc.png")}, true},
    };
    std::string figures;
    int n = 0;
    for (const auto &f : files) {
        const std::string out = Path("archive" + std::to_string(++n) + ".tif");
        std::vector<std::string> args = f.inputs;
        if (f.append) {
            // The case's name decides what is done: the word "empty" in it causes the truncation,
            // so a renamed case may test something else.
            const bool empty = std::string(f.name).find("empty") != std::string::npos;
            // Makes the file to append to; the run under test then adds its page to this same
            // name.
            ASSERT_EQ(RunTool({"-q", Image("scan.png"), "-o", out}).status, 0);
            if (empty) {
                // Leaves a file that exists but has no bytes, so -a has to start a TIFF there
                // instead of finding pages.
                ASSERT_EQ(truncate(out.c_str(), 0), 0);
            }
            args.push_back("-a");
        }
        args.insert(args.end(), {"-q", "-o", out});
        ASSERT_EQ(RunTool(args).status, 0) << f.name;
        // Called for the checks that it makes on the way; the tags themselves are not needed.
        Tags(out);
        const std::string slub = Validate("cit_tiff6_baseline_SLUB.cfg", out);
        const std::string tiffA = Validate("cit_tiff-a_whitepaper.cfg", out);
        // Baseline TIFF is one page: a file of two fails on that alone.
        const bool several = std::string(f.name) == "RGB appended to the grey scan";
        // Each other file must pass the baseline profile without an error. The two-page file may
        // be blamed for its layout, but not for any tag.
        EXPECT_EQ(BlamedTags(slub), several ? std::set<std::string>{"general"} : std::set<std::string>{})
            << f.name << ": " << slub;
        // The whitepaper's profile lists neither Software nor NewSubfileType, which every page
        // carries, and its rules take StripByteCounts and BitsPerSample as single values.
        for (const std::string &tag : BlamedTags(tiffA))
            EXPECT_TRUE(tag == "305" || tag == "254" || tag == "279" || tag == "258") << f.name << ": " << tiffA;
        // The checks above do not end the test when they fail, so the figures are printed for such
        // a file too.
        PrintFigures("checkit_tiff %s: SLUB baseline %s; TIFF/A whitepaper errors on tags %s", f.name,
                     slub.c_str(), Joined(BlamedTags(tiffA)).c_str());
    }
}

} // namespace
