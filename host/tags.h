// The extra tags of the host's pages: those that an input carries (its colour profile and
// Orientation), the run's (DateTime, the texts of --tag) and a page's place in a document of
// several pages (NewSubfileType's page bit, PageNumber), given to each job through the filter.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/filterlib.h"
#include "host/image.h"

struct HostTag {
    uint16_t tag = 0, type = 0;
    std::vector<uint8_t> values; // in this machine's byte order; a text with its NUL
    std::string from;            // what gave it, as a warning names it: "the input's ICC profile"
};

// The NAME=VALUE pairs of --tag, names in any case among the filter's ASCII tags, each value
// checked by the filter: true, or false with the cause in why.
bool HostResolveTags(const HostFilter &filter, const std::vector<std::string> &given,
                     std::vector<HostTag> &tags, std::string &why);
// DateTime of the time of writing, "YYYY:MM:DD HH:MM:SS": with epoch (SOURCE_DATE_EPOCH's value)
// null, the clock's time in local time; else epoch's seconds since 1970-01-01 00:00:00 UTC, in
// UTC, so that runs at different times and places write the same bytes. False, with the cause in
// why, for an epoch that is not such a number of decimal digits, or past the year 9999.
bool HostWritingTimeTag(const char *epoch, HostTag &tag, std::string &why);
// The tags that the page takes from its input: the colour profile (unless dropped, and not onto
// a page made 1-bit from other colours) and an Orientation other than 1.
std::vector<HostTag> HostInputTags(const HostImage &img, bool keepProfile);
// A page of a document of several pages: the page bit, and PageNumber when page and total fit
// its 16 bits (page from 0; total 0 when unknown).
std::vector<HostTag> HostPageNumberTags(uint32_t page, uint32_t total);
// Gives the job each tag; one that the filter refuses is left out with a warning that names it.
void HostSetTags(const HostFilter &filter, uint16_t hJob, const std::vector<HostTag> &tags,
                 const std::string &page);
// The names of the filter's tags that a page carries, for -v: each tag number looked up.
std::string HostTagName(const HostFilter &filter, uint16_t tag);
