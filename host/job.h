// One page: an export job of the filter fed with the rows of one input image, and the option
// keys that the job is given.
#pragma once

#include <string>
#include <vector>

#include "host/filterlib.h"
#include "host/image.h"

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

// Writes the image as one page of file (created, or appended to when it is a TIFF file), the
// job given the options. On anything but kPageWritten the cause is in why; the job has then
// been ended.
HostPageResult HostWritePage(const HostFilter &filter, HostImage &img,
                             const std::vector<HostOption> &options, const char *file,
                             std::string &why);
