// Test support: the temporary directory of one test program's run, made at its first use and
// removed, with all it holds, when the program ends with no test failed; kept when one failed,
// for the files that the failures' messages name, and its name then given on standard error.
#pragma once

#include <string>

// /tmp/vavevar-KIND-XXXXXX, the same directory at every call: the first call's kind names it.
std::string RunTempDir(const char *pszKind);
// A fresh path in the run's directory of the filter's tests: nothing stands at it.
std::string TempPath(const std::string &name);
