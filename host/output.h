// The output file's safety: the pages are written to a temporary file beside the output (a
// copy of it when appending), which replaces the output only once every page is complete.
#pragma once

#include <string>
#include <vector>

struct HostOutput {
    std::string target; // the file that the user named (a symbolic link resolved)
    std::string temp;   // where the pages are written
};

// Refuses an output that is also an input, and an existing output unless appending or forced.
// True, or false with the cause in why.
bool HostCheckOutput(const char *path, bool append, bool force,
                     const std::vector<std::string> &inputs, std::string &why);
// Makes the temporary file for a checked output, a copy of it when appending.
bool HostPrepareOutput(const char *path, bool append, HostOutput &out, std::string &why);
// Puts the finished file in the output's place.
bool HostCommitOutput(HostOutput &out, std::string &why);
// Removes the temporary file; the output stays as it was.
void HostDiscardOutput(HostOutput &out);
