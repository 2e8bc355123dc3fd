// The fuzz targets: each takes one input, runs it through the filter, the codec interface or the
// host's input layer and checks what must hold for every input. Built into the libFuzzer programs
// and into the test programs, which replay the kept corpora through the same functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// A depth and the options that give one of the filter's compressions for it.
struct CODING {
    const char *pszName;
    uint16_t wBits;
    std::map<std::string, std::string> options;
};
// Every compression of every depth, some with strips of few rows or fill order 2.
const std::vector<CODING> &Codings();

// The input is an existing file (classic or BigTIFF) to which a page is appended: either it is
// refused with error 1 and left byte for byte, or the page is added changing nothing of the old
// bytes but the last link, which points at the new directory at the file's end. Empty result:
// all held; otherwise what broke.
std::string FuzzAppendToFile(const uint8_t *data, size_t size);
// The input chooses a compression, a width, a strip size and a block size, and gives the rows:
// libtiff must decode the page to exactly those rows.
std::string FuzzEncodeRows(const uint8_t *data, size_t size);
// The input is a sequence of option-block calls, checked against a map of keys and values.
std::string FuzzOptionBlocks(const uint8_t *data, size_t size);
// The input chooses the codec interface's arguments, in range or not, the rows and the blocks
// and rooms of a stream: the one-shot call and the stream must agree, stay within the bound and
// never store past the room they are given.
std::string FuzzCodecCalls(const uint8_t *data, size_t size);
// The input is three bytes (a transform: none, a threshold at a level, or dither; the level; the
// rows per block) and an input file of any kind the host reads: each of its pages, opened and
// readied with that transform, must be one the filter takes, and its rows are read in blocks.
// Built with the host's objects, apart from the others.
std::string FuzzHostInput(const uint8_t *data, size_t size);
