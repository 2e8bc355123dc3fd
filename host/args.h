// The command line: what the user asked for, and the option keys that it gives each job.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/job.h"
#include "vavevar_codec.h"

struct HostArgs {
    std::vector<std::string> inputs; // "-" for standard input
    std::string output;              // "-" for standard output
    std::string scheme;              // -c in lower case, empty when not given
    bool lsb2msb = false;            // -f lsb2msb
    int rowsPerStrip = 0;            // -r, 0 when not given
    int dpiX = 0, dpiY = 0;          // --dpi, 0 when not given
    int threshold = -1;              // --threshold, -1 when not given
    int predictor = -1;              // --predictor: 2, 0 for none, -1 when not given
    bool dither = false;             // --dither
    uint64_t maxPixels = kHostDefaultMaxPixels; // --max-pixels
    int threads = 0;                 // -j: 1 to 64, 0 for every processor the program may use
    std::string bigtiff;             // --bigtiff in lower case, empty when not given
    bool append = false, force = false, quiet = false, verbose = false;
    bool help = false, version = false;
    bool greyPalette = false;      // --grey palette: grey images stay palette pages over a ramp
    bool noProfile = false;        // --no-profile
    bool pageTotal = false;        // --page-total
    bool strip = false;            // --strip: none of the tags that the host adds by itself
    std::vector<std::string> tags; // --tag NAME=VALUE, in order, checked once the filter is loaded
    std::string filterPath;        // --filter, empty for the default
    std::vector<HostOption> extra; // --option KEY=VALUE, in order, each checked
};

// Parses argv with getopt_long (bundled flags, attached values, --name=value, unique
// abbreviations of long names, options among the inputs, "--" ending the options), afresh on
// every call: true, or false with the cause in why.
bool HostParseArgs(int argc, char **argv, HostArgs &args, std::string &why);
// The option keys of one page: from -c, -f, -r, --dpi, -j, --bigtiff (auto when not given), the
// predictor that --predictor or the default gives that image, then the --option pairs.
std::vector<HostOption> HostPageOptions(const HostArgs &args, const HostImage &img);
// The scheme that the filter will choose for an image of that depth with those options, from
// the library's table of schemes (null for a depth that none writes).
const vavevar_scheme *HostWrittenScheme(const std::vector<HostOption> &options, uint16_t bitCount);
// The table's record of that TIFF Compression value, or null.
const vavevar_scheme *HostSchemeOf(uint16_t compression);
// What to do when the -c scheme asked for does not write images of that depth.
std::string HostSchemeHint(const std::string &asked, uint16_t bitCount);
// True when the filter writes Predictor 2 for an image of that depth with those options.
bool HostWritesPredictor(const std::vector<HostOption> &options, uint16_t bitCount);
// The form asked of a new file, as --bigtiff and --option TIFF_BIGTIFF give it: "on", "off" or
// "auto".
std::string HostBigTiffChoice(const HostArgs &args);
// True when the options ask for Predictor 2.
bool HostAsksPredictor(const std::vector<HostOption> &options);
// The usage text.
const char *HostUsage();
