// Temporary files beside the output, and putting them in its place.
#pragma once

#include <string>

#include "host/output.h"

// Removes hidden temporary files of the target that no living run holds.
void HostCleanStaleTemps(const std::string &target);
// Makes the temporary file in the target's directory, so that it can take the target's place
// in the same file system; sets out.fd, out.file and, when it has a name, out.temp.
bool HostMakeTemp(HostOutput &out, std::string &why);
// Puts the finished temporary file at a name that is still free: false, with the cause in
// why, when the target appeared during the run.
bool HostPlaceNew(HostOutput &out, std::string &why);
// Puts the finished temporary file in the place of the existing target.
bool HostPlaceOver(HostOutput &out, std::string &why);
// Closes the temporary file, and removes it when it still has a name.
void HostDropTemp(HostOutput &out);
