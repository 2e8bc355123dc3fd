// Test support: the pages of TIFF files as Pillow decodes them (Debian's /usr/bin/python3), a
// reader independent of libtiff's directory code, for many files in one run of the interpreter.
#pragma once

#include <string>
#include <vector>

#include "support/pageview.h"

struct PILLOWFILE {
    std::vector<PAGEVIEW> pages; // size and pixels (0xRRGGBB, top row first) of every page
    std::string sError;          // why Pillow could not open or decode the file; empty when it did
};

// Every page of each file, converted to RGB by Pillow.
std::vector<PILLOWFILE> ReadPagesWithPillow(const std::vector<std::string> &paths);
