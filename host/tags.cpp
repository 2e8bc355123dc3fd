// The host's extra tags: built from the input, the run and the page's place, checked and given
// to each job through the filter's VLKDLSET_TAG, refusals told as warnings.
#include "host/tags.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// Lays the values end to end as they sit in memory, so two uint16_t values give four bytes. T has
// to be as wide as the tag's type, since CountOf later works the count out from the bytes alone.
template <typename T> std::vector<uint8_t> Values(std::initializer_list<T> values) {
    std::vector<uint8_t> bytes(values.size() * sizeof(T));
    std::memcpy(bytes.data(), std::data(values), bytes.size());
    return bytes;
}

// The size takes in the NUL that c_str() guarantees, so an empty text still gives one byte and a
// count of 1.
std::vector<uint8_t> Text(const std::string &text) {
    return std::vector<uint8_t>(text.c_str(), text.c_str() + text.size() + 1);
}

// Turns bytes back into a count of values: four bytes are 2 of SHORT or 1 of LONG. Every other
// type, ASCII and UNDEFINED among them, counts single bytes.
uint32_t CountOf(const HostTag &tag) {
    const uint32_t size = tag.type == VAVEVAR_TYPE_SHORT ? 2 : tag.type == VAVEVAR_TYPE_LONG ? 4 : 1;
    return static_cast<uint32_t>(tag.values.size() / size);
}

// The filter's ASCII tag of that name, in any case; null for none.
const vavevar_tag *FindTextTag(const HostFilter &filter, const std::string &name) {
    // The table has no separate length: tagAt's null ends the walk.
    for (size_t i = 0; const vavevar_tag *tag = filter.tagAt(i); ++i) {
        if (tag->type == VAVEVAR_TYPE_ASCII && strcasecmp(tag->name, name.c_str()) == 0)
            return tag;
    }
    return nullptr;
}

// The ASCII tags' names joined by commas in table order, to show the user what --tag takes.
std::string TextTagNames(const HostFilter &filter) {
    std::string names;
    for (size_t i = 0; const vavevar_tag *tag = filter.tagAt(i); ++i) {
        if (tag->type == VAVEVAR_TYPE_ASCII)
            names += (names.empty() ? "" : ", ") + std::string(tag->name);
    }
    return names;
}

} // namespace

bool HostResolveTags(const HostFilter &filter, const std::vector<std::string> &given,
                     std::vector<HostTag> &tags, std::string &why) {
    // A filter without setTag is an error only when there are pairs to set; without any the run
    // goes on.
    if (!given.empty() && filter.setTag == nullptr) {
        why = filter.path + " writes no extra tags (--tag)";
        return false;
    }
    for (const std::string &pair : given) {
        // Only the first '=' divides the pair, so in NAME=a=b the value is "a=b".
        const size_t eq = pair.find('=');
        const vavevar_tag *tag = FindTextTag(filter, pair.substr(0, eq));
        if (tag == nullptr) {
            why = "unknown tag '" + pair.substr(0, eq) + "' for --tag (" + TextTagNames(filter) + ")";
            return false;
        }
        HostTag text{tag->tag, tag->type, Text(pair.substr(eq + 1)), std::string("--tag ") + tag->name};
        // This call, with 0 for the job, serves to check the value before it is kept; HostSetTags
        // gives it to the real jobs later.
        const int result = filter.setTag(0, text.tag, text.type, CountOf(text), text.values.data());
        if (result != VAVEVAR_TAG_SET) {
            why = "bad value '" + pair.substr(eq + 1) + "' for --tag " + tag->name + " (" +
                  (tag->tag == VAVEVAR_TAG_DATETIME ? "YYYY:MM:DD HH:MM:SS" : "7-bit ASCII") + ": " +
                  filter.tagText(result) + ")";
            return false;
        }
        tags.push_back(std::move(text));
    }
    return true;
}

bool HostWritingTimeTag(const char *epoch, HostTag &tag, std::string &why) {
    // 9999-12-31 23:59:59 UTC: DateTime has four digits for the year.
    constexpr long long kLastSecond = 253402300799;
    // Passing kLastSecond ends the loop, so the next multiplication starts from at most
    // 253402300799 and cannot overflow. A character that is no digit jumps to kLastSecond + 1,
    // which ends the loop and fails the test below in the same way.
    long long seconds = 0;
    for (const char *p = epoch; p != nullptr && *p != 0 && seconds <= kLastSecond; ++p)
        seconds = *p >= '0' && *p <= '9' ? seconds * 10 + (*p - '0') : kLastSecond + 1;
    // An empty text leaves seconds at 0 and would pass for 1970, hence its own test.
    if (epoch != nullptr && (*epoch == 0 || seconds > kLastSecond)) {
        why = "bad value '" + std::string(epoch) +
              "' (the seconds since 1970-01-01 00:00:00 UTC in decimal digits, up to " +
              std::to_string(kLastSecond) + ")";
        return false;
    }
    const time_t when = epoch != nullptr ? static_cast<time_t>(seconds) : std::time(nullptr);
    struct tm parts {};
    if (epoch != nullptr)
        gmtime_r(&when, &parts);
    else
        localtime_r(&when, &parts);
    char text[32] = {};
    // Epoch "0" gives "1970:01:01 00:00:00", 19 characters, which Text stores as 20 bytes with the
    // NUL.
    std::strftime(text, sizeof text, "%Y:%m:%d %H:%M:%S", &parts);
    tag = HostTag{VAVEVAR_TAG_DATETIME, VAVEVAR_TYPE_ASCII, Text(text), "DateTime"};
    return true;
}

std::vector<HostTag> HostInputTags(const HostImage &img, bool keepProfile) {
    std::vector<HostTag> tags;
    // A profile describes the colours of the input, which a page reduced to 1 bit no longer holds;
    // an input that was bilevel from the start keeps its profile.
    const bool madeBilevel = img.bitCount == 1 && img.source.samples != kSamplesBilevel;
    if (keepProfile && !img.iccProfile.empty() && !madeBilevel)
        tags.push_back({VAVEVAR_TAG_ICCPROFILE, VAVEVAR_TYPE_UNDEFINED, img.iccProfile, "the input's ICC profile"});
    // 1, the first row the top, is what a page without the tag means.
    if (img.orientation > 1)
        tags.push_back({VAVEVAR_TAG_ORIENTATION, VAVEVAR_TYPE_SHORT, Values<uint16_t>({img.orientation}),
                        "the input's Orientation"});
    return tags;
}

std::vector<HostTag> HostPageNumberTags(uint32_t page, uint32_t total) {
    std::vector<HostTag> tags = {{VAVEVAR_TAG_NEWSUBFILETYPE, VAVEVAR_TYPE_LONG,
                                  Values<uint32_t>({VAVEVAR_SUBFILE_PAGE}), "the page bit"}};
    // Pages count from 0, so 65535 is the last that fits; later ones carry the page bit alone. A
    // total of 70000 does not fit either and is written as 0, unknown.
    if (page <= UINT16_MAX)
        tags.push_back({VAVEVAR_TAG_PAGENUMBER, VAVEVAR_TYPE_SHORT,
                        Values<uint16_t>({static_cast<uint16_t>(page),
                                          static_cast<uint16_t>(total <= UINT16_MAX ? total : 0)}),
                        "PageNumber"});
    return tags;
}

void HostSetTags(const HostFilter &filter, uint16_t hJob, const std::vector<HostTag> &tags,
                 const std::string &page) {
    // Without setTag the tags are dropped with no warning.
    if (filter.setTag == nullptr)
        return;
    for (const HostTag &tag : tags) {
        // A refusal here costs only that one tag: the loop goes on with the rest, and the caller
        // is not told.
        const int result = filter.setTag(hJob, tag.tag, tag.type, CountOf(tag), tag.values.data());
        if (result != VAVEVAR_TAG_SET)
            std::fprintf(stderr, "vavevar: %s: %s is left out: the filter refused it (%s)\n",
                         page.c_str(), tag.from.c_str(), filter.tagText(result));
    }
}

std::string HostTagName(const HostFilter &filter, uint16_t tag) {
    // A filter may come without tagAt; the name then falls back to the number, as it does for a
    // tag missing from the table: 700 becomes "tag 700".
    for (size_t i = 0; filter.tagAt != nullptr && filter.tagAt(i) != nullptr; ++i) {
        if (filter.tagAt(i)->tag == tag)
            return filter.tagAt(i)->name;
    }
    return "tag " + std::to_string(tag);
}
