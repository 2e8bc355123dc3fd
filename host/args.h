// The command line: what the user asked for, and the option keys that it gives each job.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/job.h"

struct HostArgs {
    std::vector<std::string> inputs;
    std::string output;
    std::string scheme;     // -c, empty when not given
    bool lsb2msb = false;   // -f lsb2msb
    int rowsPerStrip = 0;   // -r, 0 when not given
    int dpiX = 0, dpiY = 0; // --dpi, 0 when not given
    int threshold = -1;     // --threshold, -1 when not given
    bool dither = false;    // --dither
    bool append = false, force = false, quiet = false, help = false, version = false;
    std::string filterPath;        // --filter, empty for the default
    std::vector<HostOption> extra; // --option KEY=VALUE, in order
};

// Parses argv: true, or false with the cause in why.
bool HostParseArgs(int argc, char **argv, HostArgs &args, std::string &why);
// The option keys of every job: from -c, -f, -r, --dpi, then the --option pairs.
std::vector<HostOption> HostJobOptions(const HostArgs &args);
// The -c name of the compression that the filter will choose for an image of that depth with
// those options.
const char *HostWrittenScheme(const std::vector<HostOption> &options, uint16_t bitCount);
// The usage text.
const char *HostUsage();
