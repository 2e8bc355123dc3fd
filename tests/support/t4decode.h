// Test support: a plain decoder for one-dimensional T.4 streams (Modified Huffman rows, or
// Group 3 rows with byte-aligned EOLs and the closing RTC), a second opinion beside libtiff.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rawtiff.h"

// Decodes count rows of width pixels, packed with a 1 bit for white; empty rows and a message
// in *fault when the stream breaks the code or its framing.
ROWS DecodeT4Rows(const std::vector<uint8_t> &data, uint32_t width, uint32_t count, bool g3,
                  std::string *fault);
