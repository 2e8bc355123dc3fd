// The fixture of the end-to-end tests of the tool: a fresh directory per test, and the check
// that a decoded page shows what went in.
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
    // Names in the directory: to see that no temporary file is left behind.
    std::vector<std::string> Listing() const;
};

// A fresh directory holding the images that a generator script of the host tests writes into
// it (run as "/usr/bin/python3 tests/host/SCRIPT DIR").
std::string MakeImages(const char *script);

// The page shows the fixture: the same size, colours by both decodings, palette indices.
void ExpectPage(const TiffPage &p, const Fixture &f, const std::vector<Rgb> &colours,
                const std::string &what);
