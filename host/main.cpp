// vavevar: writes the pages of BMP, PNM, PNG, JPEG, TIFF and GIF inputs as the pages of a TIFF
// file (or to standard output) through the VAVEVAR filter, which it loads at run time as any
// host of the filter would.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/args.h"
#include "host/output.h"
#include "host/progress.h"

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitInput = 3;
constexpr int kExitOutput = 4;
constexpr int kExitFilter = 5;
// A run ended by a stop signal exits with 128 + its number, as a shell reports a killed program.
constexpr int kExitSignalBase = 128;

int Fail(int code, const std::string &what, const std::string &why) {
    std::fprintf(stderr, "vavevar: %s: %s\n", what.c_str(), why.c_str());
    return code;
}

int ShowVersion(const HostArgs &args) {
    HostFilter filter;
    std::string why;
    if (!HostLoadFilter(args.filterPath.empty() ? nullptr : args.filterPath.c_str(), filter, why))
        return Fail(kExitFilter, "filter", why);
    std::printf("vavevar %s\nfilter %s: version %s, %s%s\n", VAVEVAR_MODULE_VERSION,
                filter.path.c_str(), filter.getVer(),
                filter.version == nullptr ? "no module version" : "module version ",
                filter.version == nullptr ? "" : filter.version());
    return 0;
}

// What the user asked of every page read.
HostReadOptions ReadOptions(const HostArgs &args) {
    HostReadOptions options;
    options.bilevel = args.dither            ? kBilevelDither
                      : args.threshold >= 0 ? kBilevelThreshold
                                            : kBilevelNone;
    options.threshold = args.threshold;
    options.maxPixels = args.maxPixels;
    return options;
}

// Opens every input before any page is written, so that a bad one stops the run early.
int OpenInputs(const HostArgs &args, std::vector<HostImage> &images) {
    images.resize(args.inputs.size());
    for (size_t i = 0; i < images.size(); ++i) {
        std::string why;
        if (!HostOpenImage(args.inputs[i].c_str(), ReadOptions(args), images[i], why))
            return Fail(kExitInput, args.inputs[i], why);
    }
    return 0;
}

// The input's next page, readied: 1, 0 when there is none, -1 with the cause in why.
int NextPage(HostImage &img, std::string &why) {
    int opened = HostNextPage(img, why);
    if (opened < 0)
        why = "page " + std::to_string(img.pagesOpened + 1) + ": " + why;
    return opened;
}

// Says, before the page just opened is written, where the filter will not do what the options
// ask for. A page after an input's first is named with its number; a first one by its input
// alone, as most inputs hold one page.
void WarnChoices(const HostArgs &args, const HostImage &img) {
    std::vector<HostOption> options = HostPageOptions(args, img);
    const vavevar_scheme *scheme = HostWrittenScheme(options, img.bitCount);
    const char *written = scheme != nullptr ? scheme->name : "none";
    const std::string page =
        img.pagesOpened > 1 ? img.path + " page " + std::to_string(img.pagesOpened) : img.path;
    const char *name = page.c_str();
    if (!args.scheme.empty() && args.scheme != written)
        std::fprintf(stderr, "vavevar: %s: the filter writes %u-bit images with %s, not %s (%s)\n",
                     name, img.bitCount, written, args.scheme.c_str(),
                     HostSchemeHint(args.scheme, img.bitCount).c_str());
    if (args.lsb2msb && img.bitCount != 1)
        std::fprintf(stderr, "vavevar: %s: the fill order applies only to 1-bit images\n", name);
    if (HostAsksPredictor(options) && !HostWritesPredictor(options, img.bitCount))
        std::fprintf(stderr, "vavevar: %s: the filter writes no predictor for %u-bit images %s\n",
                     name, img.bitCount,
                     img.bitCount == 8 || img.bitCount == 24
                         ? "without LZW (-c lzw compresses them with Predictor 2)"
                         : "(Predictor 2 applies only to 8- and 24-bit images with -c lzw)");
}

// Says that the file appended to keeps its form where --bigtiff asked for the other.
void WarnForm(const HostArgs &args, const HostOutput &out) {
    const uint16_t version = HostTiffVersion(out.fd);
    const std::string choice = HostBigTiffChoice(args);
    if (!out.append || version == 0 || choice == "auto" || (version == 43) == (choice == "on"))
        return;
    std::fprintf(stderr,
                 "vavevar: %s: a %s file, which keeps its form: the pages are added as %s pages "
                 "(--bigtiff chooses the form of new files)\n",
                 args.output.c_str(), version == 43 ? "BigTIFF" : "classic TIFF",
                 version == 43 ? "BigTIFF" : "classic");
}

// What -v tells of a page besides its directory: its input and size, taken before the page's end
// moves the input on to its next page.
struct PageShown {
    std::string path;
    uint32_t width, height;
    uint16_t bitCount;
};

// -v: the page as its directory in the file describes it, numbered as the file counts it; the
// first page of a file that is BigTIFF says so, and why.
void ReportPage(const HostArgs &args, const PageShown &img, const HostFilter &filter,
                const HostOutput &out) {
    HostPageFacts facts;
    if (!HostDescribeLastPage(filter, out, facts))
        return;
    if (facts.number == 1 && facts.bigTiff)
        std::fprintf(stderr, "vavevar: %s: a BigTIFF file (--bigtiff %s)\n", args.output.c_str(),
                     HostBigTiffChoice(args) == "on"
                         ? "on"
                         : "auto: its first page could pass 4 GiB uncompressed");
    const vavevar_scheme *known = HostSchemeOf(facts.compression);
    const std::string scheme =
        known != nullptr ? known->label : "compression " + std::to_string(facts.compression);
    std::string tags;
    for (uint16_t tag : facts.tags)
        tags += (tags.empty() ? "; tags " : ", ") + HostTagName(filter, tag);
    std::fprintf(stderr, "vavevar: page %u (%s): %u x %u, %u-bit, %s%s, %u strip%s, %llu bytes%s\n",
                 facts.number, img.path.c_str(), img.width, img.height, img.bitCount,
                 scheme.c_str(), facts.predictor == 2 ? " with predictor 2" : "", facts.strips,
                 facts.strips == 1 ? "" : "s", static_cast<unsigned long long>(facts.bytes),
                 tags.c_str());
}

// The tags of the run's every page: DateTime, the time of writing, unless --strip or a --tag
// gives it, and the --tag texts.
std::vector<HostTag> RunTags(const HostArgs &args, const HostTag &written,
                             const std::vector<HostTag> &given) {
    std::vector<HostTag> tags;
    const bool dated = std::any_of(given.begin(), given.end(),
                                   [](const HostTag &t) { return t.tag == VAVEVAR_TAG_DATETIME; });
    if (!args.strip && !dated)
        tags.push_back(written);
    tags.insert(tags.end(), given.begin(), given.end());
    return tags;
}

// --page-total: the pages of every input, each read through: the sum, or -1 (what failed and
// why set).
int64_t CountInputPages(const HostArgs &args, std::string &what, std::string &why) {
    int64_t pages = 0;
    for (const std::string &input : args.inputs) {
        const int counted = HostCountPages(input.c_str(), ReadOptions(args), why);
        if (counted < 0) {
            what = input;
            return -1;
        }
        pages += counted;
    }
    return pages;
}

int CancelStatus() { return kExitSignalBase + HostInterruptSignal(); }

// Writes every page, each with the run's tags and its input's; a page of a file that holds
// several gets the page bit and PageNumber (total: the file's pages, 0 when unknown), known once
// its rows are in and the input's next page is opened. On failure the exit status, and what
// failed and why.
int WritePages(const HostArgs &args, const HostFilter &filter, std::vector<HostImage> &images,
               const std::vector<HostTag> &runTags, uint32_t total, HostOutput &out,
               std::string &what, std::string &why) {
    bool show = !args.quiet && isatty(STDERR_FILENO);
    uint32_t page = 0;
    for (size_t i = 0; i < images.size() && !HostInterrupted(); ++i) {
        int opened = 1;
        while (opened == 1 && !HostInterrupted()) {
            WarnChoices(args, images[i]);
            HostProgressBegin(static_cast<int>(++page), static_cast<int>(i + 1),
                              static_cast<int>(images.size()), images[i].path.c_str(), show);
            const PageShown shown{images[i].path, images[i].width, images[i].height,
                                  images[i].bitCount};
            HostPageTags tags;
            if (!args.strip)
                tags.atBegin = HostInputTags(images[i], !args.noProfile);
            tags.atBegin.insert(tags.atBegin.end(), runTags.begin(), runTags.end());
            std::string nextWhy;
            tags.atEnd = [&]() {
                opened = NextPage(images[i], nextWhy);
                const uint32_t number = out.pagesBefore + page - 1; // from 0
                const bool several = number > 0 || opened == 1 || i + 1 < images.size();
                return args.strip || !several ? std::vector<HostTag>{}
                                              : HostPageNumberTags(number, total);
            };
            HostPageResult result = HostWritePage(
                filter, images[i], HostPageOptions(args, images[i]), out.file.c_str(), why, tags);
            HostProgressEnd(result == kPageWritten);
            if (args.verbose && result == kPageWritten)
                ReportPage(args, shown, filter, out);
            what = result == kPageInputFailed ? images[i].path : args.output;
            if (result == kPageInputFailed || result == kPageOutputFailed)
                return result == kPageInputFailed ? kExitInput : kExitOutput;
            if (result == kPageCancelled)
                return CancelStatus();
            why = nextWhy;
        }
        if (opened < 0) {
            what = images[i].path;
            return kExitInput;
        }
    }
    what = args.output;
    return HostInterrupted() ? CancelStatus() : 0;
}

// Ends a failed run: its pages are taken back, then the cause is told.
int Abandon(int rc, const std::string &what, std::string why, const HostFilter &filter,
            HostOutput &out) {
    std::string kept;
    bool restored = HostDiscardOutput(filter, out, kept);
    if (rc > kExitSignalBase)
        why = std::string("cancelled by SIG") + sigabbrev_np(HostInterruptSignal()) +
              (restored ? "; the file is left as it was" : "");
    Fail(rc, what, why);
    if (!restored)
        Fail(rc, out.target, kept);
    return rc;
}

} // namespace

int main(int argc, char **argv) {
    HostArgs args;
    std::string why;
    if (!HostParseArgs(argc, argv, args, why)) {
        std::fprintf(stderr, "vavevar: %s\nTry 'vavevar --help' for the options.\n", why.c_str());
        return kExitUsage;
    }
    if (args.help) {
        std::fputs(HostUsage(), stdout);
        return 0;
    }
    if (args.version)
        return ShowVersion(args);
    // The time of writing, taken once for every page; a malformed SOURCE_DATE_EPOCH is refused
    // whatever the pages carry, as the convention asks.
    HostTag written;
    if (!HostWritingTimeTag(std::getenv("SOURCE_DATE_EPOCH"), written, why))
        return Fail(kExitUsage, "SOURCE_DATE_EPOCH", why);
    HostFilter filter;
    if (!HostLoadFilter(args.filterPath.empty() ? nullptr : args.filterPath.c_str(), filter, why))
        return Fail(kExitFilter, "filter", why);
    if (!HostCheckOutput(args.output.c_str(), args.append, args.force, args.inputs, why))
        return Fail(kExitOutput, args.output, why);
    std::vector<HostTag> given;
    if (!HostResolveTags(filter, args.tags, given, why)) {
        std::fprintf(stderr, "vavevar: %s\nTry 'vavevar --help' for the options.\n", why.c_str());
        return kExitUsage;
    }
    std::vector<HostImage> images;
    if (int rc = OpenInputs(args, images))
        return rc;
    std::string what;
    const int64_t counted = args.pageTotal ? CountInputPages(args, what, why) : 0;
    if (counted < 0)
        return Fail(kExitInput, what, why);
    // Caught before anything is made that a signal could leave behind.
    HostCatchInterrupt();
    HostOutput out;
    if (!HostPrepareOutput(args.output.c_str(), args.append, out, why))
        return Fail(HostInterrupted() ? CancelStatus() : kExitOutput, args.output, why);
    if (!HostBeginRun(filter, args.extra, out, why)) {
        HostDiscardOutput(filter, out, why);
        return Fail(kExitOutput, args.output, why);
    }
    WarnForm(args, out);
    const uint32_t total = args.pageTotal ? static_cast<uint32_t>(out.pagesBefore + counted) : 0;
    if (int rc =
            WritePages(args, filter, images, RunTags(args, written, given), total, out, what, why))
        return Abandon(rc, what, why, filter, out);
    if (!HostCommitOutput(filter, out, why))
        return Fail(HostInterrupted() ? CancelStatus() : kExitOutput, args.output, why);
    return 0;
}
