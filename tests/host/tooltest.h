// The fixture of the end-to-end tests of the tool: a fresh directory per test, and the check
// that a decoded page shows what went in (or that a file holds these pages); a run traced.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/host/tool.h"

class ToolTest : public ::testing::Test {
  protected:
    std::string dir = MakeTempDir();
    std::string Path(const std::string &name) const { return dir + "/" + name; }
    std::string Put(const Fixture &f) const;
    // A file of the given pages, made by the tool (replacing what was there).
    void Make(const std::string &out, const std::vector<std::string> &inputs) const;
    // Names in the directory: to see that no temporary file is left behind.
    std::vector<std::string> Listing() const;
};

// A fresh directory that the Python script (beside the tests, run by Debian's interpreter, which
// has Pillow and numpy) has filled with test images and their expectations.
std::string MakeImages(const char *script);

// The page shows the fixture: the same size, colours by both decodings, palette indices.
void ExpectPage(const TiffPage &p, const Fixture &f, const std::vector<Rgb> &colours,
                const std::string &what);
// The file holds exactly these pages, in order.
void ExpectPages(const std::string &path, const std::vector<const Fixture *> &want,
                 const std::string &what);
// The calls of a run under strace that write, sync or name files, one a line as strace gives
// them (env: NAME=VALUE entries before the command, or "").
std::vector<std::string> TraceFileCalls(const std::string &trace, const std::string &env,
                                        const std::vector<std::string> &args);
