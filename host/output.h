// The output file's safety. Appending writes the pages in place under a run lock and takes
// them back when the run fails; a new or replaced file is written beside the output, nameless
// where the file system allows it, and takes its place only once every page is complete.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct HostOutput {
    std::string target; // the file that the user named (a symbolic link resolved)
    std::string file;   // the name that the filter is given
    std::string temp;   // the temporary file's name, empty while it has none
    int fd = -1;        // the temporary file, or the output itself when appending
    bool append = false, replace = false;
    uint64_t oldSize = 0; // appending: the length before the run,
    uint32_t oldLink = 0; // the position of the last link then (0 in an empty file),
    uint64_t end = 0;     // and where this run's last job left the file
};

// Refuses an output that is also an input, that is no regular file or a dangling symbolic
// link, and an existing output unless appending or forced. True, or false with the cause in
// why.
bool HostCheckOutput(const char *path, bool append, bool force,
                     const std::vector<std::string> &inputs, std::string &why);
// Gets a checked output ready: an existing one to append to is locked for the whole run and
// its state recorded; any other gets a temporary file. True, or false with the cause in why.
bool HostPrepareOutput(const char *path, bool append, HostOutput &out, std::string &why);
// Notes where the job just ended left the file: a job ended early adds the rows it received.
void HostNoteJobEnd(HostOutput &out);
// Makes the run's pages the output: the temporary file takes the output's place, with the
// metadata of the file it replaces. On failure the output stays as it was.
bool HostCommitOutput(HostOutput &out, std::string &why);
// Ends a failed run: its temporary file is removed, or the pages it appended are taken back.
// False, with the cause in why, when the file was changed by another program meanwhile and is
// left as it is.
bool HostDiscardOutput(HostOutput &out, std::string &why);
