// The output file's safety. Appending writes the pages in place under a run lock and takes
// them back when the run fails; a new or replaced file is written beside the output, nameless
// where the file system allows it, and takes its place only once every page is complete; one
// for standard output is written in the temporary folder and copied out then.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct HostOutput {
    std::string target; // the file that the user named (a symbolic link resolved)
    std::string file;   // the name that the filter is given
    std::string temp;   // the temporary file's name, empty while it has none
    int fd = -1;        // the temporary file, or the output itself when appending
    bool append = false, replace = false, toStdout = false;
    uint64_t oldSize = 0;  // appending: the length before the run,
    uint32_t oldLink = 0;  // the position of the last link then (0 in an empty file),
    uint32_t oldPages = 0; // the pages it held then,
    uint64_t end = 0;      // and where this run's last job left the file
    uint32_t link = 0;     // the position of the link that the next page hangs from
};

// A page as its directory describes it.
struct HostPageFacts {
    uint16_t compression = 1, predictor = 1;
    uint32_t strips = 0;
    uint64_t bytes = 0; // the sum of its strips' byte counts
};

// Refuses an output that is also an input, that is no regular file or a dangling symbolic
// link, an existing output unless appending or forced, a file to append to that is no classic
// TIFF file, and standard output ("-") on a terminal. True, or false with the cause in why.
bool HostCheckOutput(const char *path, bool append, bool force,
                     const std::vector<std::string> &inputs, std::string &why);
// Gets a checked output ready: an existing one to append to is locked for the whole run and
// its state recorded; any other gets a temporary file. True, or false with the cause in why.
bool HostPrepareOutput(const char *path, bool append, HostOutput &out, std::string &why);
// Notes where the job just ended left the file: a job ended early adds the rows it received.
void HostNoteJobEnd(HostOutput &out);
// Reads the directory of the page that hangs from the link at that position: false when no
// page hangs there or its directory cannot be read.
bool HostDescribePage(const HostOutput &out, uint32_t link, HostPageFacts &facts);
// Makes the run's pages the output: the temporary file takes the output's place, with the
// metadata of the file it replaces, or is copied to standard output. On failure the output
// stays as it was (standard output may have received part of the file).
bool HostCommitOutput(HostOutput &out, std::string &why);
// Ends a failed run: its temporary file is removed, or the pages it appended are taken back.
// False, with the cause in why, when the file was changed by another program meanwhile and is
// left as it is.
bool HostDiscardOutput(HostOutput &out, std::string &why);
