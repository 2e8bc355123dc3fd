// One page: an export job of the filter fed with the rows of one input image, and the option
// keys that the job is given.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "host/filterlib.h"
#include "host/image.h"
#include "host/tags.h"

struct HostOption {
    std::string key;
    std::string value;
};

enum HostPageResult { kPageWritten, kPageInputFailed, kPageOutputFailed, kPageCancelled };

// The value of a key in the list (the last one given wins, as in an option block; keys match
// in any case), or nullptr when absent.
const std::string *HostFindOption(const std::vector<HostOption> &options, const char *key);

// Makes an option block of the filter's holding the options: its handle, 0 when the toolkit
// refused (the options too long).
uint16_t HostMakeOptionBlock(const HostFilter &filter, const std::vector<HostOption> &options);
// What failed, with the text and number of the error that the filter reported since it was last
// asked (none: what alone), and for a page past a classic file's 4 GiB what to do.
std::string HostFilterCause(const char *what);

// The extra tags of a page: those given when its job begins, and those known only once its
// rows are in (null: none), given before the job ends.
struct HostPageTags {
    std::vector<HostTag> atBegin;
    std::function<std::vector<HostTag>()> atEnd;
};

// Writes the image as one page of file (created, or appended to when it is a TIFF file), the
// job given the options and the tags. On anything but kPageWritten the cause is in why; the job
// has then been ended.
HostPageResult HostWritePage(const HostFilter &filter, HostImage &img,
                             const std::vector<HostOption> &options, const char *file,
                             std::string &why, const HostPageTags &tags = {});
