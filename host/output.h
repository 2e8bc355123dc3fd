// The output file's safety. Every page of a run goes through one run of the filter, which adds
// them to the file with one link at the end, or takes them back; appending writes in place under
// a run lock of the host's own; a new or replaced file is written beside the output, nameless
// where the file system allows it, and takes its place only once every page is complete; one
// for standard output is written in the temporary folder and copied out then.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/job.h"

struct HostOutput {
    std::string target; // the file that the user named (a symbolic link resolved)
    std::string file;   // the name that the filter is given
    std::string temp;   // the temporary file's name, empty while it has none
    int fd = -1;        // the temporary file, or the output itself when appending
    bool append = false, replace = false, toStdout = false;
    uint16_t hRun = 0;  // the filter's run on the file, 0 while none is open
    uint32_t pagesBefore = 0; // the pages that the file held when the run began
};

// A page as its directory describes it.
struct HostPageFacts {
    uint32_t number = 0; // in the file, from 1
    uint16_t compression = 1, predictor = 1;
    uint32_t strips = 0;
    uint64_t bytes = 0; // the sum of its strips' byte counts
    std::vector<uint16_t> tags; // the filter's extra tags that it carries, in ascending order
    bool bigTiff = false;       // in a BigTIFF file
};

// Refuses an output that is also an input, that is no regular file or a dangling symbolic
// link, an existing output unless appending or forced, a file to append to that is no TIFF file
// (classic or BigTIFF), and standard output ("-") on a terminal. True, or false with the cause
// in why.
bool HostCheckOutput(const char *path, bool append, bool force,
                     const std::vector<std::string> &inputs, std::string &why);
// The version in the header of the file open on fd: 42 for a classic TIFF file, 43 for a BigTIFF
// file, 0 for neither (an empty file too).
uint16_t HostTiffVersion(int fd);
// Gets a checked output ready: an existing one to append to is locked for the whole run and
// its state recorded; any other gets a temporary file. True, or false with the cause in why.
bool HostPrepareOutput(const char *path, bool append, HostOutput &out, std::string &why);
// Begins the filter's run on the prepared output, the run given the options that concern the
// file, and counts the pages that the file holds. A temporary file is synced by the host before
// it is named, so the run syncs nothing of it. True, or false with the cause in why.
bool HostBeginRun(const HostFilter &filter, const std::vector<HostOption> &options,
                  HostOutput &out, std::string &why);
// Reads the directory of the run's last page, and its number in the file: false when it has
// none or it cannot be read.
bool HostDescribeLastPage(const HostFilter &filter, const HostOutput &out, HostPageFacts &facts);
// Makes the run's pages the output: the run adds them to the file; a temporary file then takes
// the output's place, with the metadata of the file it replaces, or is copied to standard
// output. On failure the output stays as it was (standard output may have received part of
// the file).
bool HostCommitOutput(const HostFilter &filter, HostOutput &out, std::string &why);
// Ends a failed run: the run takes its pages back, and a temporary file is removed. False, with
// the cause in why, when the filter could not take them back (the file was changed by another
// program meanwhile) and the file is left as it is.
bool HostDiscardOutput(const HostFilter &filter, HostOutput &out, std::string &why);
