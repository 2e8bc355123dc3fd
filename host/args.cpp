// Command-line parsing with getopt_long, the checks of every value against what the filter
// honours, and the mapping of the user's options to the filter's option keys, page by
// page.
#include "host/args.h"

#include <getopt.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

// The TIFF Compression value of uncompressed data; the code compares schemes with it to leave out
// the one that does not compress.
constexpr int kCompressionNone = 1;

// The values are indexes into kOpts, so both lists must keep the same order. All options that take
// a value stand before kAppend, and the flags from there on must match the array in SetFlag.
enum OptId {
    kOutput,
    kScheme,
    kFill,
    kRows,
    kDpi,
    kThreshold,
    kPredictor,
    kThreads,
    kBigTiff,
    kFilter,
    kOption,
    kMaxPixels,
    kGrey,
    kTag,
    kAppend,
    kForce,
    kQuiet,
    kVerbose,
    kHelp,
    kVersion,
    kDither,
    kNoProfile,
    kPageTotal,
    kStrip
};
struct OptSpec {
    char shortName; // 0 for none
    const char *longName;
    bool valued;
};
// In the order of OptId.
constexpr OptSpec kOpts[] = {
    {'o', "output", true},         {'c', "compression", true}, {'f', "fill-order", true},
    {'r', "rows-per-strip", true}, {0, "dpi", true},           {0, "threshold", true},
    {0, "predictor", true},        {'j', "threads", true},     {0, "bigtiff", true},
    {0, "filter", true},           {0, "option", true},        {0, "max-pixels", true},
    {0, "grey", true},             {0, "tag", true},
    {'a', "append", false},        {0, "force", false},        {'q', "quiet", false},
    {'v', "verbose", false},       {'h', "help", false},       {'V', "version", false},
    {0, "dither", false},          {0, "no-profile", false},   {0, "page-total", false},
    {0, "strip", false},
};

// How the filter reads a key's value. A value outside the rule is one that the filter would
// take for another or pass over, so it is refused rather than handed on.
enum ValueKind { kWords, kDecimal, kAnyValue, kSchemeWord };
// A new key needs only a row here: parsing, the error messages and the usage text all read this
// table. Places in words that are not filled are null and are passed over.
struct KeyRule {
    const char *key;
    ValueKind kind;
    const char *words[5]; // the words taken, in any case (kDecimal: besides the numbers)
    int lo, hi;           // kDecimal: the range
    size_t digits;        // kDecimal: at most this many digits are read
    const char *range;    // as the messages and the usage text say it; null: RangeOf says
};
constexpr KeyRule kKeyRules[] = {
    {"COMPRESS", kWords, {"ON"}, 0, 0, 0, "ON"},
    {"TIFF_COMPRESS", kSchemeWord, {}, 0, 0, 0, nullptr}, // the table's option words
    {"TIFF_FILLORDER", kAnyValue, {}, 0, 0, 0, "any value"},
    {"TIFF_ROWSPERSTRIP", kDecimal, {}, 1, 32767, 9, "1 to 32767"},
    {"TIFF_XRES", kDecimal, {}, 1, 32767, 9, "1 to 32767"},
    {"TIFF_YRES", kDecimal, {}, 1, 32767, 9, "1 to 32767"},
    {"TIFF_LOCK_WAIT", kDecimal, {}, 0, 86400, 5, "0 to 86400"},
    {"TIFF_SYNC", kWords, {"OFF"}, 0, 0, 0, "OFF"},
    {"TIFF_PREDICTOR", kWords, {"2", "1"}, 0, 0, 0, "2, or 1 for none"},
    {"TIFF_THREADS", kDecimal, {"AUTO"}, 1, 64, 2, "1 to 64, or AUTO"},
    {"TIFF_BIGTIFF", kWords, {"ON", "OFF", "AUTO"}, 0, 0, 0, "ON, OFF, AUTO"},
    {"TIFF_GREY", kWords, {"ON"}, 0, 0, 0, "ON"},
};
// The pixels of the largest page that the filter writes, 65535 each way.
constexpr uint64_t kMaxPagePixels = uint64_t{65535} * 65535;
// The filter reads longer values as absent.
constexpr size_t kValueMax = 99;

std::string Lower(std::string text) {
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string Upper(std::string text) {
    for (char &c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The words that pick gives of the table's schemes (null: none of that one), joined by joint,
// the last by lastJoint when it is given.
template <typename PICK>
std::string JoinSchemes(PICK pick, const char *joint = ", ", const char *lastJoint = nullptr) {
    std::vector<const char *> words;
    // The table has no count; the loop ends at the first index for which vavevar_scheme_at returns
    // null. The other walks over the table rely on the same rule.
    for (size_t i = 0; const vavevar_scheme *scheme = vavevar_scheme_at(i); ++i) {
        if (const char *word = pick(*scheme))
            words.push_back(word);
    }
    std::string text;
    for (size_t i = 0; i < words.size(); ++i) {
        const bool last = i + 1 == words.size() && lastJoint != nullptr;
        // The test for the first word comes before the one for the last, so that a single word
        // gets no joint in front of it.
        text += (i == 0 ? "" : last ? lastJoint : joint) + std::string(words[i]);
    }
    return text;
}

// A set of depths as the messages say it: "1-bit", "4-, 8- and 24-bit".
std::string DepthsText(uint64_t depths) {
    std::string text;
    // Bit n of the set stands for depth n. Each depth told is cleared, so an empty rest marks the
    // last one: bits 4, 8 and 24 give "4-", then ", 8-", then " and 24-bit".
    for (unsigned bits = 1; bits < 64; ++bits) {
        if ((depths >> bits & 1) == 0)
            continue;
        depths &= ~(uint64_t{1} << bits);
        text += (text.empty() ? "" : depths == 0 ? " and " : ", ") + std::to_string(bits) +
                (depths == 0 ? "-bit" : "-");
    }
    return text;
}

// Which of the compressed schemes write which depths: "packbits, mh, g3, g4: 1-bit images;
// lzw: 4-, 8- and 24-bit images".
std::string SchemeDepths() {
    std::string text;
    std::vector<uint64_t> told;
    for (size_t i = 0; const vavevar_scheme *scheme = vavevar_scheme_at(i); ++i) {
        const uint64_t depths = scheme->page_depths;
        // Schemes with the same set of depths are named together. The first of them brings in the
        // whole group, and told keeps the later ones from repeating it.
        if (scheme->compression == kCompressionNone || std::find(told.begin(), told.end(), depths) != told.end())
            continue;
        told.push_back(depths);
        std::string names = JoinSchemes([depths](const vavevar_scheme &s) {
            return s.compression != kCompressionNone && s.page_depths == depths ? s.name : nullptr;
        });
        text += (text.empty() ? "" : "; ") + names + ": " + DepthsText(depths) + " images";
    }
    return text;
}

bool TakesPredictor(const vavevar_scheme *scheme, uint16_t bitCount) {
    // The shift binds before the and, so this reads the bit for that depth. The depth must be
    // below 64, the width of the set. A null scheme takes no predictor, which lets callers pass a
    // failed lookup straight in.
    return scheme != nullptr && (scheme->predictor_page_depths >> bitCount & 1) != 0;
}

std::string SchemeNames() {
    return JoinSchemes([](const vavevar_scheme &s) { return s.name; });
}

// The compressed schemes that write pages of that depth: "packbits, mh, g3 or g4".
std::string SchemesFor(uint16_t bitCount) {
    return JoinSchemes(
        [bitCount](const vavevar_scheme &s) {
            bool fits = s.compression != kCompressionNone && (s.page_depths >> bitCount & 1) != 0;
            return fits ? s.name : nullptr;
        },
        ", ", " or ");
}

bool IsSchemeWord(const std::string &value) {
    for (size_t i = 0; const vavevar_scheme *scheme = vavevar_scheme_at(i); ++i) {
        // Not every scheme has an option word, and strcasecmp must not be given null.
        if (scheme->option_word != nullptr && strcasecmp(scheme->option_word, value.c_str()) == 0)
            return true;
    }
    return false;
}

std::string RangeOf(const KeyRule &rule) {
    // The scheme key has no fixed text because its words come from the scheme table; a scheme
    // added there shows up in the messages and the usage text without a change here.
    if (rule.range != nullptr)
        return rule.range;
    return JoinSchemes([](const vavevar_scheme &s) { return s.option_word; });
}

std::string KeyNames() {
    std::string names;
    for (const KeyRule &r : kKeyRules)
        names += (names.empty() ? "" : ", ") + std::string(r.key);
    return names;
}

// Decimal digits only, as the filter reads them: no sign, no blanks.
bool ParseDigits(const std::string &text, uint64_t lo, uint64_t hi, uint64_t &value,
                 size_t digits) {
    // The length is checked before the sum is built, so at the ten digits used at most the 64-bit
    // value cannot overflow. Leading zeros count as digits: 0000000016 is refused where nine are
    // allowed.
    if (text.empty() || text.size() > digits ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    uint64_t v = 0;
    for (char c : text)
        v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v < lo || v > hi)
        return false;
    // The result is written only on success, so a refused text leaves the caller's value as it
    // was.
    value = v;
    return true;
}

bool ParseDecimal(const std::string &text, int lo, int hi, int &value, size_t digits = 9) {
    uint64_t v = 0;
    if (!ParseDigits(text, static_cast<uint64_t>(lo), static_cast<uint64_t>(hi), v, digits))
        return false;
    value = static_cast<int>(v);
    return true;
}

bool ParseDpi(const std::string &text, HostArgs &args) {
    size_t comma = text.find(',');
    if (!ParseDecimal(text.substr(0, comma), 1, 32767, args.dpiX))
        return false;
    // One number serves both directions, so the second is set first and then overwritten if there
    // is a comma. "300" gives 300 by 300 and "300,600" gives 300 by 600, while "300," is refused
    // because its second part is empty.
    args.dpiY = args.dpiX;
    return comma == std::string::npos || ParseDecimal(text.substr(comma + 1), 1, 32767, args.dpiY);
}

bool FitsRule(const KeyRule &rule, const std::string &value) {
    // These limits hold for every kind of key, even one that takes any value. A carriage return
    // would end the entry early inside the option block.
    if (value.empty() || value.size() > kValueMax || value.find('\r') != std::string::npos)
        return false;
    int number = 0;
    // A number that fails here still goes on to the words, which is how AUTO passes for
    // TIFF_THREADS although its kind is decimal.
    if (rule.kind == kDecimal && ParseDecimal(value, rule.lo, rule.hi, number, rule.digits))
        return true;
    for (const char *word : rule.words) {
        if (word != nullptr && strcasecmp(word, value.c_str()) == 0)
            return true;
    }
    return rule.kind == kAnyValue || (rule.kind == kSchemeWord && IsSchemeWord(value));
}

// --option KEY=VALUE: a key that the filter reads, with a value that it honours.
bool ParseOption(const std::string &text, HostArgs &args, std::string &why) {
    // Only the first equals sign splits the text, so the value may hold more of them. One at the
    // very start would mean an empty key.
    size_t eq = text.find('=');
    if (eq == 0 || eq == std::string::npos) {
        why = "bad value '" + text + "' for --option (KEY=VALUE)";
        return false;
    }
    std::string key = Upper(text.substr(0, eq)), value = text.substr(eq + 1);
    for (const KeyRule &rule : kKeyRules) {
        if (key != rule.key)
            continue;
        if (!FitsRule(rule, value)) {
            why = "bad value '" + value + "' for --option " + key + " (" + RangeOf(rule) + ")";
            return false;
        }
        // The key is stored in upper case, the value as it was typed. Code that compares a value
        // later has to allow for its case.
        args.extra.push_back(HostOption{key, value});
        return true;
    }
    why = "unknown key '" + text.substr(0, eq) + "' for --option (" + KeyNames() + ")";
    return false;
}

// Takes one value; false with the range of the option's values in range.
bool TakeValue(OptId id, const std::string &value, HostArgs &args, std::string &range) {
    std::string lower = Lower(value);
    switch (id) {
    case kOutput:
        args.output = value;
        return true;
    case kScheme: {
        // Stored by its own name, whichever of its names was given.
        const vavevar_scheme *scheme = vavevar_scheme_named(value.c_str());
        args.scheme = scheme != nullptr ? scheme->name : lower;
        range = SchemeNames();
        return scheme != nullptr;
    }
    case kFill:
        args.lsb2msb = lower == "lsb2msb";
        range = "msb2lsb or lsb2msb";
        return args.lsb2msb || lower == "msb2lsb";
    case kRows:
        range = "1 to 32767";
        return ParseDecimal(value, 1, 32767, args.rowsPerStrip);
    case kDpi:
        range = "1 to 32767, or X,Y";
        return ParseDpi(value, args);
    case kThreshold:
        range = "0 to 255";
        return ParseDecimal(value, 0, 255, args.threshold);
    case kPredictor:
        // Here 0 stands for an explicit none. HostPageOptions tells it from a negative value,
        // which means that the option was not given and leaves the choice to the page.
        args.predictor = lower == "2" ? 2 : 0;
        range = "2 or none";
        return lower == "2" || lower == "none";
    case kMaxPixels:
        range = "1 to " + std::to_string(kMaxPagePixels);
        return ParseDigits(value, 1, kMaxPagePixels, args.maxPixels, 10);
    case kThreads:
        range = "1 to 64, or auto";
        // Zero stands for auto and is set first; a number then replaces it. FlagOptions turns the
        // zero back into AUTO.
        args.threads = 0;
        return lower == "auto" || ParseDecimal(value, 1, 64, args.threads, 2);
    case kBigTiff:
        args.bigtiff = lower;
        range = "on, off or auto";
        return lower == "on" || lower == "off" || lower == "auto";
    case kGrey:
        range = "grey or palette";
        args.greyPalette = lower == "palette";
        return args.greyPalette || lower == "grey";
    case kTag:
        // The names and values are the filter's to check, once it is loaded.
        range = "NAME=VALUE";
        args.tags.push_back(value);
        // There must be a name before the equals sign, but the value may be empty.
        return value.find('=') != std::string::npos && value.find('=') > 0;
    // Only kFilter arrives here, since TakeValued handles kOption before this call. A new option
    // with a value needs its own case, or it would be taken for the filter's path.
    default:
        args.filterPath = value;
        return true;
    }
}

bool TakeValued(OptId id, const std::string &shown, const std::string &value, HostArgs &args,
                std::string &why) {
    // This option goes its own way because its messages depend on the key inside the value, and
    // one range per option would not do.
    if (id == kOption)
        return ParseOption(value, args, why);
    std::string range;
    if (TakeValue(id, value, args, range))
        return true;
    why = "bad value '" + value + "' for " + shown + " (" + range + ")";
    return false;
}

void SetFlag(OptId id, HostArgs &args) {
    // The place in the array is the OptId less kAppend, so kForce sets the second entry. A flag
    // added to the enum must be added here at the same place.
    bool *flags[] = {&args.append, &args.force,     &args.quiet,     &args.verbose,
                     &args.help,   &args.version,   &args.dither,    &args.noProfile,
                     &args.pageTotal, &args.strip};
    *flags[id - kAppend] = true;
}

// getopt_long returns a long option as kLongCode plus its OptId and a short one as its letter,
// so that the name the user chose is the one that the messages show.
constexpr int kLongCode = 256;

int FindShort(int c) {
    for (size_t n = 0; n < std::size(kOpts); ++n) {
        if (kOpts[n].shortName == c)
            return static_cast<int>(n);
    }
    return -1;
}

// Called only with codes that getopt_long accepted as options, so the -1 of FindShort does not
// become an index here.
OptId IdOf(int code) {
    return static_cast<OptId>(code >= kLongCode ? code - kLongCode : FindShort(code));
}

std::string Shown(int code) {
    return code >= kLongCode ? std::string("--") + kOpts[code - kLongCode].longName
                             : std::string("-") + static_cast<char>(code);
}

// "-" first: inputs come back in their place among the options (code 1), whatever
// POSIXLY_CORRECT says; ":" next: a missing value comes back as ':', told from an unknown option.
std::string ShortOptions() {
    // With the present table the result is "-:o:c:f:r:j:aqvhV", where a colon after a letter says
    // that it takes a value.
    std::string shorts = "-:";
    for (const OptSpec &o : kOpts) {
        if (o.shortName != 0)
            shorts += std::string(1, o.shortName) + (o.valued ? ":" : "");
    }
    return shorts;
}

std::vector<option> LongOptions() {
    std::vector<option> longs;
    for (size_t n = 0; n < std::size(kOpts); ++n)
        longs.push_back({kOpts[n].longName, kOpts[n].valued ? required_argument : no_argument,
                         nullptr, kLongCode + static_cast<int>(n)});
    // getopt_long finds the end of the list by an entry of zeros.
    longs.push_back({});
    return longs;
}

// A long name that getopt_long matched to none of the options, or to several (arg is the
// whole argument, "--name" or "--name=value").
std::string LongFailure(const char *arg) {
    // The name starts after the two dashes and ends before an equals sign, if there is one, so the
    // value is not shown as part of it.
    std::string name(arg + 2, std::strcspn(arg + 2, "="));
    std::string matches;
    int count = 0;
    for (const OptSpec &o : kOpts) {
        if (!name.empty() && std::string_view(o.longName).starts_with(name)) {
            matches += (matches.empty() ? "--" : ", --") + std::string(o.longName);
            ++count;
        }
    }
    // The same prefix rule as getopt_long tells the two cases apart: --th fits --threshold and
    // --threads and is ambiguous, while a name that fits none is unknown.
    if (count > 1)
        return "option --" + name + " is ambiguous (" + matches + ")";
    return "unknown option --" + name;
}

// The message for what getopt_long refused; failed is the argument that it refused.
std::string Refusal(int code, const char *failed) {
    if (code == ':')
        return Shown(optopt) + " needs a value";
    if (optopt >= kLongCode)
        return Shown(optopt) + " takes no value";
    return optopt != 0 ? "unknown option " + Shown(optopt) : LongFailure(failed);
}

bool TakeOption(int code, HostArgs &args, std::string &why) {
    OptId id = IdOf(code);
    if (kOpts[id].valued)
        return TakeValued(id, Shown(code), optarg, args, why);
    SetFlag(id, args);
    return true;
}

// What the parsed line lacks or combines wrongly.
bool CheckWhole(const HostArgs &args, std::string &why) {
    if (args.inputs.empty())
        why = "no input file";
    else if (args.output.empty())
        why = "no output file (-o OUTPUT.tif, or -o - for standard output)";
    else if (args.append && args.output == "-")
        why = "-a cannot add pages to standard output (-o -); name the file to append to";
    else if (args.dither && args.threshold >= 0)
        why = "--dither and --threshold each make images 1-bit; give one of them";
    else if (args.pageTotal && std::find(args.inputs.begin(), args.inputs.end(), "-") != args.inputs.end())
        why = "--page-total counts the pages before writing them, which standard input (-) cannot give twice";
    return why.empty();
}

// An 8-bit page whose palette is the grey ramp: the host's form of a grey image.
bool IsGrey(const HostImage &img) {
    // The palette must have all 256 entries, and entry i must be i in all three colours. A
    // reversed or shortened ramp is treated as an ordinary palette.
    if (img.bitCount != 8 || img.palette.size() != 256)
        return false;
    for (size_t i = 0; i < 256; ++i) {
        const RGBQUAD &q = img.palette[i];
        if (q.rgbRed != i || q.rgbGreen != i || q.rgbBlue != i)
            return false;
    }
    return true;
}

// Turns the flags into keys without looking at the page. Keys for things that were not asked for
// are left out, except TIFF_THREADS and TIFF_BIGTIFF, which are always written, as AUTO by
// default.
std::vector<HostOption> FlagOptions(const HostArgs &args) {
    std::vector<HostOption> options;
    const vavevar_scheme *scheme = vavevar_scheme_named(args.scheme.c_str());
    // An uncompressed scheme is expressed by leaving this key out, because ON is the only value
    // the rule table has for it.
    if (scheme != nullptr && scheme->compression != kCompressionNone)
        options.push_back({"COMPRESS", "ON"});
    if (scheme != nullptr && scheme->option_word != nullptr)
        options.push_back({"TIFF_COMPRESS", scheme->option_word});
    if (args.lsb2msb)
        options.push_back({"TIFF_FILLORDER", "2"});
    if (args.rowsPerStrip > 0)
        options.push_back({"TIFF_ROWSPERSTRIP", std::to_string(args.rowsPerStrip)});
    if (args.dpiX > 0) {
        options.push_back({"TIFF_XRES", std::to_string(args.dpiX)});
        options.push_back({"TIFF_YRES", std::to_string(args.dpiY)});
    }
    options.push_back({"TIFF_THREADS", args.threads == 0 ? "AUTO" : std::to_string(args.threads)});
    options.push_back({"TIFF_BIGTIFF", Upper(args.bigtiff.empty() ? "auto" : args.bigtiff)});
    if (!args.greyPalette)
        options.push_back({"TIFF_GREY", "ON"});
    return options;
}

// Text in the usage's column of explanations, its lines broken between words.
std::string Indented(const std::string &text) {
    constexpr size_t kColumn = 27, kWidth = 83;
    std::string lines, line;
    for (size_t at = 0; at < text.size();) {
        size_t end = std::min(text.find(' ', at), text.size());
        std::string word = text.substr(at, end - at);
        // The column of 27 leaves 56 characters for text, counting the blank before the new word.
        // A word longer than that still goes on a line of its own, because an empty line is never
        // broken.
        if (!line.empty() && kColumn + line.size() + 1 + word.size() > kWidth) {
            lines += std::string(kColumn, ' ') + line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        at = end + 1;
    }
    // The last line is still waiting when the loop ends and is added here.
    return lines + std::string(kColumn, ' ') + line + "\n";
}

std::string KeyLines() {
    std::string lines;
    for (const KeyRule &r : kKeyRules) {
        std::string line = std::string("    ") + r.key;
        // Pads the key so that the ranges line up. It would also cut a name longer than 20
        // characters; the longest now, TIFF_ROWSPERSTRIP, has 17.
        line.resize(24, ' ');
        lines += line + " " + RangeOf(r) + "\n";
    }
    return lines;
}

} // namespace

bool HostParseArgs(int argc, char **argv, HostArgs &args, std::string &why) {
    // Both lists are built once and kept, since they depend only on kOpts and getopt_long reads
    // them on every call.
    static const std::string shorts = ShortOptions();
    static const std::vector<option> longs = LongOptions();
    // Stops getopt_long from printing its own messages; the caller gets the text in why instead.
    opterr = 0;
    optind = 0; // 0, not 1: glibc starts afresh, forgetting a cluster left half read
    for (int code; (code = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr)) != -1;) {
        if (code == '?' || code == ':') {
            // getopt_long has already moved past a long option that it refuses, so the argument in
            // question is the one before optind.
            why = Refusal(code, argv[optind - 1]);
            return false;
        }
        if (code == 1)
            args.inputs.push_back(optarg);
        else if (!TakeOption(code, args, why))
            return false;
    }
    // What follows "--".
    args.inputs.insert(args.inputs.end(), argv + optind, argv + argc);
    // Help and version need neither input nor output, so the checks of the whole line are skipped
    // for them. A bad value anywhere in the line has still been refused by then.
    return args.help || args.version || CheckWhole(args, why);
}

std::vector<HostOption> HostPageOptions(const HostArgs &args, const HostImage &img) {
    std::vector<HostOption> options = FlagOptions(args);
    // The place is kept as a number because the insertions can move the vector's storage, which
    // would make an iterator useless.
    auto own = static_cast<std::ptrdiff_t>(options.size());
    options.insert(options.end(), args.extra.begin(), args.extra.end());
    // Differencing pays on grey ramps and true colour; on other palettes neighbouring indices
    // need not be near in colour, so there it is only on request.
    bool fits = (IsGrey(img) || img.bitCount == 24) &&
                TakesPredictor(HostWrittenScheme(options, img.bitCount), img.bitCount);
    if (args.predictor == 2 || (args.predictor < 0 && fits))
        options.insert(options.begin() + own, {"TIFF_PREDICTOR", "2"});
    return options;
}

const vavevar_scheme *HostSchemeOf(uint16_t compression) {
    for (size_t i = 0; const vavevar_scheme *scheme = vavevar_scheme_at(i); ++i) {
        if (scheme->compression == compression)
            return scheme;
    }
    return nullptr;
}

const vavevar_scheme *HostWrittenScheme(const std::vector<HostOption> &options, uint16_t bitCount) {
    const std::string *compress = HostFindOption(options, "COMPRESS");
    // Without COMPRESS set to ON the page is uncompressed, whatever TIFF_COMPRESS says.
    if (compress == nullptr || strcasecmp(compress->c_str(), "ON") != 0)
        return HostSchemeOf(kCompressionNone);
    // As the option block gives it to the filter: in upper case.
    const std::string *value = HostFindOption(options, "TIFF_COMPRESS");
    // The copy has to live in a variable, because the pointer passed on the next line points into
    // it. A missing key is passed as null, which is not the same as an empty word.
    const std::string word = value != nullptr ? Upper(*value) : std::string();
    return vavevar_page_scheme(value != nullptr ? word.c_str() : nullptr, bitCount);
}

std::string HostSchemeHint(const std::string &asked, uint16_t bitCount) {
    const vavevar_scheme *scheme = vavevar_scheme_named(asked.c_str());
    // If the scheme asked for can write this depth, or is not known at all, the depth is not the
    // reason for the mismatch and the option keys must be.
    if (scheme == nullptr || (scheme->page_depths >> bitCount & 1) != 0)
        return "the --option keys override -c";
    // Bit 1 of the set stands for 1-bit pages. A scheme that has it but failed the test above was
    // asked for a page of greater depth, where a threshold helps.
    if ((scheme->page_depths & 2) != 0)
        return "it is for 1-bit images; --threshold N makes an image 1-bit";
    return asked + " is for " + DepthsText(scheme->page_depths) + " images; -c " + SchemesFor(1) +
           " compress 1-bit ones";
}

std::string HostBigTiffChoice(const HostArgs &args) {
    const std::string *value = HostFindOption(args.extra, "TIFF_BIGTIFF");
    // A key given through --option comes before the flag, and auto is used when neither is there.
    // Lower case is needed because the key's value keeps the case it was typed in.
    return Lower(value != nullptr ? *value : args.bigtiff.empty() ? "auto" : args.bigtiff);
}

bool HostAsksPredictor(const std::vector<HostOption> &options) {
    const std::string *value = HostFindOption(options, "TIFF_PREDICTOR");
    return value != nullptr && *value == "2";
}

bool HostWritesPredictor(const std::vector<HostOption> &options, uint16_t bitCount) {
    // Being asked for is not enough: the scheme that is really written must take the predictor at
    // this depth, so a request on a G4 page gives false if its scheme lists no such depth.
    return HostAsksPredictor(options) && TakesPredictor(HostWrittenScheme(options, bitCount), bitCount);
}

const char *HostUsage() {
    // The text is put together on the first call and kept, so the pointer returned stays valid for
    // later use. The scheme and key lists come from the tables and follow them when they change.
    static const std::string usage =
        "usage: vavevar [options] INPUT... -o OUTPUT.tif\n"
        "Writes every page of each INPUT (BMP, PBM, PGM, PPM, PNG, JPEG, TIFF, GIF, known by\n"
        "their contents; - for standard input) as pages of OUTPUT.tif (- for standard output).\n"
        "\n"
        "  -o, --output FILE        the TIFF file to write; - writes it to standard output\n"
        "                           once every page is complete (not with -a)\n"
        "  -c, --compression " +
        JoinSchemes([](const vavevar_scheme &s) { return s.name; }, "|") + "\n" +
        Indented("compression, in any case (" + SchemeDepths() +
                 "); one that does not fit an image's depth is announced, with what the filter "
                 "writes instead") +
        "  -f, --fill-order msb2lsb|lsb2msb\n"
        "                           fill order of 1-bit images\n"
        "  -r, --rows-per-strip N   rows per strip, 1 to 32767\n"
        "  --dpi X[,Y]              resolution in dots per inch, 1 to 32767\n"
        "  --threshold N            make grey and colour images 1-bit: white from luminance N\n"
        "                           (0 to 255)\n"
        "  --dither                 make grey and colour images 1-bit by error diffusion\n"
        "                           (Floyd-Steinberg), which keeps the grey of every area\n"
        "  --max-pixels N           read pages of up to N pixels (default " +
        std::to_string(kHostDefaultMaxPixels) + ",\n"
        "                           a 24-bit page of 512 MiB); larger ones are refused\n"
        "  --predictor 2|none       Predictor 2 on LZW pages of 8 and 24 bits; by default on\n"
        "                           grey and 24-bit colour LZW pages, not on other palettes\n"
        "  --grey grey|palette      grey images as grey pages (BlackIsZero, the default), or\n"
        "                           as palette pages over a grey ramp\n"
        "  --no-profile             leave out the inputs' ICC colour profiles\n"
        "  --tag NAME=VALUE         a text tag of every page, in printable ASCII: Artist,\n"
        "                           Copyright, DateTime, DocumentName, ImageDescription, Make,\n"
        "                           Model or PageName (names in any case; a DateTime,\n"
        "                           YYYY:MM:DD HH:MM:SS, replaces the time of writing)\n"
        "  --page-total             give PageNumber the file's true total of pages (the inputs\n"
        "                           are read through first); by default 0, unknown\n"
        "  --strip                  no tag of the inputs' or the run's own: no profile,\n"
        "                           Orientation, DateTime, page bit or PageNumber\n"
        "  -j, --threads N|auto     threads that code a page's strips, 1 to 64 (default: auto,\n"
        "                           the processors the program may use; -j 1 codes on one)\n"
        "  --bigtiff on|off|auto    a new OUTPUT as a BigTIFF file (no 4 GiB limit) or a\n"
        "                           classic one; auto (the default): BigTIFF when the first\n"
        "                           page could pass 4 GiB uncompressed\n"
        "  -a, --append             add the pages to an existing OUTPUT (classic or BigTIFF,\n"
        "                           which keeps its form)\n"
        "  --force                  replace an existing OUTPUT\n"
        "  --option KEY=VALUE       pass an option key to the filter, after the options above\n"
        "                           (keys in any case); only these keys and values are taken:\n" +
        KeyLines() +
        "  --filter PATH            the filter library to load\n"
        "  -q, --quiet              no progress bar\n"
        "  -v, --verbose            for each page: size, depth, scheme, strips, bytes and the\n"
        "                           extra tags written\n"
        "  -h, --help               this text\n"
        "  -V, --version            the versions of this program and of the filter\n"
        "\n"
        "Every page carries the input's ICC profile and Orientation, and DateTime, the time of\n"
        "writing; in a file of several pages, each page also carries NewSubfileType's page bit\n"
        "and PageNumber (from 0).\n"
        "\n"
        "Short options bundle (-qa) and take attached values (-cg4, -r16); long ones take\n"
        "--name=value or --name value and may be shortened while unambiguous; -- ends the\n"
        "options.\n"
        "\n"
        "Exit status: 0 done, 2 usage error, 3 unreadable input, 4 failed output,\n"
        "5 no usable filter, 128+N stopped by signal N (130 Ctrl-C, 143 SIGTERM).\n";
    return usage.c_str();
}
