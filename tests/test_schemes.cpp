// The table of schemes as vavevar_codec.h shows it: its names against TIFF's Compression values,
// its page rule against the pages that the filter writes, its depths and flags against what the
// codec takes, and the texts of flags, results and the version.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "support/jobs.h"
#include "support/pageview.h"
#include "support/shownpage.h"
#include "vavevar_codec.h"

namespace {

// Checks the table of schemes from outside, comparing each record with an independent answer.
// AllSchemes collects the records by index, and the tests then set them against libtiff's
// constants, the tags of pages written through the filter and read back, and the bound query,
// where 0 means that the codec refuses the arguments. Depths are held as bit masks, bit n standing
// for n bits per pixel, so the tests shift a mask by the depth and look at the lowest bit.
std::vector<const vavevar_scheme *> AllSchemes() {
    std::vector<const vavevar_scheme *> schemes;
    // The first null ends the walk, so a gap in the table would hide every record behind it.
    for (size_t i = 0; const vavevar_scheme *scheme = vavevar_scheme_at(i); ++i)
        schemes.push_back(scheme);
    return schemes;
}

std::string Upper(std::string text) {
    // toupper is undefined for negative values other than EOF, so each char passes through
    // unsigned char first.
    for (char &c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Every name that users type, with the Compression value that TIFF gives the scheme.
TEST(Schemes, NamesFindTheirCompression) {
    const struct {
        const char *name;
        int compression;
    } cases[] = {
        {"none", COMPRESSION_NONE},       {"raw", COMPRESSION_NONE},
        {"packbits", COMPRESSION_PACKBITS}, {"mh", COMPRESSION_CCITTRLE},
        {"tiff_ccitt", COMPRESSION_CCITTRLE}, {"g3", COMPRESSION_CCITTFAX3},
        {"group3", COMPRESSION_CCITTFAX3}, {"ccittfax3", COMPRESSION_CCITTFAX3},
        {"g4", COMPRESSION_CCITTFAX4},    {"group4", COMPRESSION_CCITTFAX4},
        {"ccittfax4", COMPRESSION_CCITTFAX4}, {"lzw", COMPRESSION_LZW},
        {"tiff_lzw", COMPRESSION_LZW},
    };
    for (const auto &c : cases) {
        // Both spellings must give the same record, so the lookup has to ignore case.
        for (const std::string &name : {std::string(c.name), Upper(c.name)}) {
            const vavevar_scheme *scheme = vavevar_scheme_named(name.c_str());
            ASSERT_NE(scheme, nullptr) << name;
            EXPECT_EQ(scheme->compression, c.compression) << name;
        }
    }
    // Near misses: prefixes, an extra character, a space on either side and two names in one
    // string. Only a whole name may match.
    for (const char *unknown : {"", "g", "g44", "group", "zip", "lzw ", " lzw", "tiff_lzw group4"})
        EXPECT_EQ(vavevar_scheme_named(unknown), nullptr) << "'" << unknown << "'";
    EXPECT_EQ(vavevar_scheme_named(nullptr), nullptr);
    EXPECT_EQ(vavevar_scheme_at(AllSchemes().size()), nullptr);
}

// The scheme that the table says the filter writes is the one in the page's Compression tag,
// for every page depth, every option word and none, with Predictor 2 asked for: its predictor
// and its photometric interpretation too.
TEST(Schemes, PageRuleIsWhatTheFilterWrites) {
    // The null entry is a job without TIFF_COMPRESS, and "ZIP" a word that names no scheme here;
    // both must still lead to a scheme. Records without an option word add nothing, as null is
    // already in the list.
    std::vector<const char *> words = {nullptr, "ZIP"};
    for (const vavevar_scheme *scheme : AllSchemes())
        if (scheme->option_word != nullptr)
            words.push_back(scheme->option_word);
    for (uint16_t bits : {1, 4, 8, 24}) {
        // 7 and 13 are both odd, so this is a checkerboard: (1,0) gives 7 % 2 = 1 and (1,1) gives
        // 20 % 2 = 0. The values 0 and 1 fit every depth.
        TESTIMAGE img = MakeImage(19, 5, bits, [](int32_t x, int32_t y) {
            return static_cast<uint32_t>(x * 7 + y * 13) % 2;
        });
        for (const char *word : words) {
            std::map<std::string, std::string> options = {{"COMPRESS", "ON"}, {"TIFF_PREDICTOR", "2"}};
            if (word != nullptr)
                options["TIFF_COMPRESS"] = word;
            const std::string path = TempPath("rule.tif");
            BindTestHost();
            ASSERT_EQ(WriteImage(path, img, MakeOptions(options)), 1);
            PAGEVIEW page;
            ASSERT_TRUE(ReadPage(path, 0, &page));
            // The rule gets the same word and depth as the job above, so the two answers can be
            // compared directly.
            const vavevar_scheme *scheme = vavevar_page_scheme(word, bits);
            ASSERT_NE(scheme, nullptr);
            const std::string what = std::to_string(bits) + "-bit, " + (word ? word : "no word");
            EXPECT_EQ(page.wCompression, scheme->compression) << what;
            // Predictor 2 was asked for on every page, so a depth whose bit is clear must come out
            // as 1, TIFF's value for no prediction.
            EXPECT_EQ(page.wPredictor, (scheme->predictor_page_depths >> bits & 1) ? 2 : 1) << what;
            // The record holds an interpretation for 1-bit pages only; deeper pages take theirs
            // from the depth.
            if (bits == 1) {
                EXPECT_EQ(page.wPhotometric, scheme->bilevel_photometric) << what;
            }
            EXPECT_TRUE(PageShowsImage(page, img)) << what;
            std::remove(path.c_str());
        }
    }
    EXPECT_EQ(vavevar_page_scheme(nullptr, 2), nullptr);
    // 65 leaves 1 when divided by 32 or 64, so a shift count that wrapped would pass it off as 1
    // bit, a depth that GROUP4 does take.
    EXPECT_EQ(vavevar_page_scheme("GROUP4", 65), nullptr);
}

// The codec takes exactly the depths and flags that each record lists.
TEST(Schemes, CodecTakesWhatTheTableLists) {
    for (const vavevar_scheme *scheme : AllSchemes()) {
        // The range runs well past 24, so depths that a record leaves out are tried along with
        // those it lists.
        for (uint32_t bits = 0; bits < 40; ++bits) {
            const bool listed = (scheme->depths >> bits & 1) != 0;
            EXPECT_EQ(vavevar_encode_bound(scheme->compression, 0, 9, 3, bits) != 0, listed)
                << scheme->name << " at " << bits << " bits";
            // The predictor has a mask of its own, since a scheme may take a depth without being
            // able to predict at it.
            const bool predicted = (scheme->predictor_depths >> bits & 1) != 0;
            EXPECT_EQ(vavevar_encode_bound(scheme->compression, VAVEVAR_PREDICTOR, 9, 3, bits) != 0,
                      predicted)
                << scheme->name << " with the predictor at " << bits << " bits";
        }
        // The loop above has shown such a scheme refused at every depth, so there is none at which
        // to try its flags.
        if (scheme->depths == 0)
            continue;
        // 8 bits, where the predictor applies, unless the scheme takes only 1.
        const uint32_t bits = scheme->depths == 2 ? 1 : 8;
        // Each of the 32 bits is tried alone, so bits that stand for no flag must be refused too.
        // Combinations are not tried.
        for (uint32_t bit = 0; bit < 32; ++bit) {
            const uint32_t flag = uint32_t{1} << bit;
            EXPECT_EQ(vavevar_encode_bound(scheme->compression, flag, 9, 3, bits) != 0,
                      (scheme->flags & flag) != 0)
                << scheme->name << " flag " << flag;
        }
    }
}

TEST(Schemes, FlagsResultsAndVersionHaveTheirTexts) {
    int named = 0;
    for (uint32_t bit = 0; bit < 32; ++bit) {
        const uint32_t flag = uint32_t{1} << bit;
        const char *name = vavevar_flag_name(flag);
        if (name == nullptr)
            continue;
        ++named;
        EXPECT_EQ(vavevar_flag_named(name), flag) << name;
        EXPECT_EQ(vavevar_flag_named(Upper(name).c_str()), flag) << name;
    }
    // A flag that gains or loses its name changes this count.
    EXPECT_EQ(named, 7);
    EXPECT_EQ(vavevar_flag_named("no_eol"), VAVEVAR_NO_EOL);
    // 0 means no such flag; the tail of "no_eol" must not match.
    EXPECT_EQ(vavevar_flag_named("eol"), 0u);
    EXPECT_EQ(vavevar_flag_named(nullptr), 0u);
    EXPECT_EQ(vavevar_flag_name(VAVEVAR_RTC | VAVEVAR_EOFB), nullptr);

    // 7 serves as a result that the library does not define; its text is the fallback that no real
    // result may share.
    const std::string unknown = vavevar_result_text(7);
    std::vector<std::string> texts;
    for (int result : {VAVEVAR_OK, VAVEVAR_OUTPUT_FULL, VAVEVAR_E_ARGUMENT, VAVEVAR_E_ROOM,
                       VAVEVAR_E_MEMORY, VAVEVAR_E_STATE}) {
        const std::string text = vavevar_result_text(result);
        EXPECT_NE(text, unknown) << result;
        // Comparing with the earlier texts alone is enough to cover every pair.
        for (const std::string &other : texts)
            EXPECT_NE(text, other) << result;
        texts.push_back(text);
    }
    EXPECT_EQ(std::string(vavevar_version()), VAVEVAR_MODULE_VERSION);
}

} // namespace
