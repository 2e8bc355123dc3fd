// Command-line parsing and the mapping of the user's options to the filter's option keys.
#include "host/args.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

namespace {

struct Scheme {
    const char *name;         // as -c takes it
    const char *tiffCompress; // TIFF_COMPRESS value, nullptr for none
    bool compress;            // COMPRESS=ON
};
constexpr Scheme kSchemes[] = {
    {"none", nullptr, false}, {"packbits", "PACKBITS", true}, {"mh", "MODCCITT", true},
    {"g3", "GROUP3", true},   {"g4", "GROUP4", true},         {"lzw", nullptr, true},
};

const Scheme *FindScheme(const std::string &name) {
    for (const Scheme &s : kSchemes) {
        if (name == s.name)
            return &s;
    }
    return nullptr;
}

bool ParseInt(const std::string &text, int lo, int hi, int &value) {
    char *end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || v < lo || v > hi)
        return false;
    value = static_cast<int>(v);
    return true;
}

bool ParseDpi(const std::string &text, HostArgs &args) {
    size_t comma = text.find(',');
    if (!ParseInt(text.substr(0, comma), 1, 32767, args.dpiX))
        return false;
    args.dpiY = args.dpiX;
    return comma == std::string::npos || ParseInt(text.substr(comma + 1), 1, 32767, args.dpiY);
}

bool ParseOption(const std::string &text, HostArgs &args) {
    size_t eq = text.find('=');
    if (eq == 0 || eq == std::string::npos)
        return false;
    args.extra.push_back(HostOption{text.substr(0, eq), text.substr(eq + 1)});
    return true;
}

// Takes one option that has a value; false with the cause in why.
bool TakeValued(const std::string &name, const std::string &value, HostArgs &args,
                std::string &why) {
    bool ok = true;
    if (name == "-o" || name == "--output") {
        args.output = value;
    } else if (name == "-c" || name == "--compression") {
        args.scheme = value;
        ok = FindScheme(value) != nullptr;
    } else if (name == "-f" || name == "--fill-order") {
        args.lsb2msb = value == "lsb2msb";
        ok = args.lsb2msb || value == "msb2lsb";
    } else if (name == "-r" || name == "--rows-per-strip") {
        ok = ParseInt(value, 1, 32767, args.rowsPerStrip);
    } else if (name == "--dpi") {
        ok = ParseDpi(value, args);
    } else if (name == "--threshold") {
        ok = ParseInt(value, 0, 255, args.threshold);
    } else if (name == "--filter") {
        args.filterPath = value;
    } else {
        ok = ParseOption(value, args);
    }
    if (!ok)
        why = "bad value '" + value + "' for " + name;
    return ok;
}

bool TakeFlag(const std::string &name, HostArgs &args) {
    bool *flags[] = {&args.append, &args.append, &args.force,   &args.quiet,  &args.quiet,
                     &args.help,   &args.help,   &args.version, &args.version, &args.dither};
    const char *names[] = {"-a", "--append", "--force", "-q",       "--quiet",
                           "-h", "--help",   "-V",      "--version", "--dither"};
    for (size_t i = 0; i < std::size(names); ++i) {
        if (name == names[i]) {
            *flags[i] = true;
            return true;
        }
    }
    return false;
}

bool IsValued(const std::string &name) {
    const char *valued[] = {"-o",    "--output",     "-c",       "--compression",
                            "-f",    "--fill-order", "-r",       "--rows-per-strip",
                            "--dpi", "--threshold",  "--filter", "--option"};
    for (const char *v : valued) {
        if (name == v)
            return true;
    }
    return false;
}

} // namespace

bool HostParseArgs(int argc, char **argv, HostArgs &args, std::string &why) {
    bool optionsEnd = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        size_t eq = arg.find('=');
        bool inlineValue = arg.starts_with("--") && eq != std::string::npos;
        std::string name = inlineValue ? arg.substr(0, eq) : arg;
        if (optionsEnd || arg == "-" || arg[0] != '-') {
            args.inputs.push_back(arg);
        } else if (arg == "--") {
            optionsEnd = true;
        } else if (TakeFlag(arg, args)) {
            continue;
        } else if (!IsValued(name)) {
            why = "unknown option " + arg;
            return false;
        } else if (!inlineValue && i + 1 >= argc) {
            why = name + " needs a value";
            return false;
        } else if (!TakeValued(name, inlineValue ? arg.substr(eq + 1) : argv[++i], args, why)) {
            return false;
        }
    }
    if (args.help || args.version)
        return true;
    if (args.inputs.empty() || args.output.empty()) {
        why = args.inputs.empty() ? "no input file" : "no output file (-o OUTPUT.tif)";
        return false;
    }
    return true;
}

std::vector<HostOption> HostJobOptions(const HostArgs &args) {
    std::vector<HostOption> options;
    const Scheme *scheme = FindScheme(args.scheme);
    if (scheme != nullptr && scheme->compress)
        options.push_back({"COMPRESS", "ON"});
    if (scheme != nullptr && scheme->tiffCompress != nullptr)
        options.push_back({"TIFF_COMPRESS", scheme->tiffCompress});
    if (args.lsb2msb)
        options.push_back({"TIFF_FILLORDER", "2"});
    if (args.rowsPerStrip > 0)
        options.push_back({"TIFF_ROWSPERSTRIP", std::to_string(args.rowsPerStrip)});
    if (args.dpiX > 0) {
        options.push_back({"TIFF_XRES", std::to_string(args.dpiX)});
        options.push_back({"TIFF_YRES", std::to_string(args.dpiY)});
    }
    options.insert(options.end(), args.extra.begin(), args.extra.end());
    return options;
}

const char *HostWrittenScheme(const std::vector<HostOption> &options, uint16_t bitCount) {
    const std::string *compress = HostFindOption(options, "COMPRESS");
    if (compress == nullptr || strcasecmp(compress->c_str(), "ON") != 0)
        return "none";
    if (bitCount != 1)
        return "lzw";
    const std::string *value = HostFindOption(options, "TIFF_COMPRESS");
    for (const Scheme &s : kSchemes) {
        if (value != nullptr && s.tiffCompress != nullptr &&
            strcasecmp(value->c_str(), s.tiffCompress) == 0)
            return s.name;
    }
    return "packbits"; // the filter's choice for a 1-bit image without a known scheme
}

const char *HostUsage() {
    return "usage: vavevar [options] INPUT... -o OUTPUT.tif\n"
           "Writes each INPUT image (BMP, PBM, PGM, PPM) as one page of OUTPUT.tif.\n"
           "\n"
           "  -o, --output FILE        the TIFF file to write\n"
           "  -c none|packbits|mh|g3|g4|lzw\n"
           "                           compression (packbits, mh, g3, g4: 1-bit images;\n"
           "                           lzw: 4-, 8- and 24-bit images)\n"
           "  -f lsb2msb|msb2lsb       fill order of 1-bit images\n"
           "  -r N                     rows per strip\n"
           "  --dpi X[,Y]              resolution in dots per inch\n"
           "  --threshold N            make grey and colour images 1-bit: white from luminance N\n"
           "  --dither                 make grey and colour images 1-bit by error diffusion\n"
           "  -a, --append             add the pages to an existing OUTPUT\n"
           "  --force                  replace an existing OUTPUT\n"
           "  --option KEY=VALUE       pass an option key to the filter\n"
           "  --filter PATH            the filter library to load\n"
           "  -q, --quiet              no progress bar\n"
           "  -h, --help               this text\n"
           "  -V, --version            the versions of this program and of the filter\n"
           "\n"
           "Exit status: 0 done, 2 usage error, 3 unreadable input, 4 failed output,\n"
           "5 no usable filter, 128+N stopped by signal N (130 Ctrl-C, 143 SIGTERM).\n";
}
