// Replaying a kept fuzz corpus in the ordinary test run: every input in its directory goes
// through the same target function as under libFuzzer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

using FUZZTARGET = std::string (*)(const uint8_t *, size_t);

// Runs every file of the corpus directory through the target, each broken invariant a test
// failure naming the file, and prints the count as a figure.
void ReplayCorpus(const std::string &dir, const char *pszName, FUZZTARGET target);
