// The job's tag directory: TIFFTAG entries held in host byte order until WriteDirectory puts
// the values, the image file directory and its link into the file in the file's byte order and
// form (a classic or a BigTIFF directory).
#pragma once

#include <cstdint>

#include "filter/state.h"
#include "tiff/byteorder.h"

// The tags that the filter writes or fills in, by number.
enum TIFFTAGNUMBER : uint16_t {
    TAG_NEWSUBFILETYPE = 254,
    TAG_IMAGEWIDTH = 256,
    TAG_IMAGELENGTH = 257,
    TAG_BITSPERSAMPLE = 258,
    TAG_COMPRESSION = 259,
    TAG_PHOTOMETRIC = 262,
    TAG_FILLORDER = 266,
    TAG_STRIPOFFSETS = 273,
    TAG_SAMPLESPERPIXEL = 277,
    TAG_ROWSPERSTRIP = 278,
    TAG_STRIPBYTECOUNTS = 279,
    TAG_XRESOLUTION = 282,
    TAG_YRESOLUTION = 283,
    TAG_T4OPTIONS = 292,
    TAG_RESOLUTIONUNIT = 296,
    TAG_SOFTWARE = 305,
    TAG_PREDICTOR = 317,
    TAG_COLORMAP = 320,
};

// The PhotometricInterpretation values of the filter's pages.
enum PHOTOMETRIC : uint16_t { PHOTO_WHITEISZERO = 0, PHOTO_BLACKISZERO = 1, PHOTO_RGB = 2,
                              PHOTO_PALETTE = 3 };

enum TIFFTYPE : uint16_t { TYPE_BYTE = 1, TYPE_ASCII = 2, TYPE_SHORT = 3, TYPE_LONG = 4,
                           TYPE_RATIONAL = 5, TYPE_UNDEFINED = 7, TYPE_LONG8 = 16 };

// One entry: its tag, type and count, and a single value. An array entry's values stay in the
// job's values block of the same index until it is written out.
struct TIFFTAG {
    uint16_t wTag;
    uint16_t wType;
    uint32_t dwCount;
    uint64_t qwValue;
};

uint32_t TypeSize(uint16_t wType);
// Entries go into the directory in ascending tag order, whatever order they are added in.
int16_t AddTag(TIFFSTATE *state, uint16_t wTag, uint16_t wType, uint32_t dwCount, uint64_t qwValue);
// Values is the address of dwCount values in host order, or null for an empty array made for
// dwCount values. Returns 0, or -1 when no values block can be had (the entry is not added).
int16_t AddArrayTag(TIFFSTATE *state, uint16_t wTag, uint16_t wType, uint32_t dwCount,
                    const void *lpValues);
// An array entry as AddArrayTag makes it, in place of an entry of that tag that the directory
// holds already, whose values go. Returns 0, or -1 with the directory as it was.
int16_t ReplaceArrayTag(TIFFSTATE *state, uint16_t wTag, uint16_t wType, uint32_t dwCount,
                        const void *lpValues);
// Overwrites an inline entry's value, or appends one value to an array entry while its block
// has room, as a value of the entry's type. Returns 0, or -1 when the tag is absent or its array
// is full.
int16_t SetTagValue(TIFFSTATE *state, uint16_t wTag, uint64_t qwValue);
// For tests, where VAVEVAR_TEST_HOOKS is 1 only (the shared libraries hold none of it): the
// entry of that tag, or null.
TIFFTAG *FindTag(TIFFSTATE *state, uint16_t wTag);
// Writes the array values and the IFD at the end of the image data and keeps the IFD's offset
// in qwIfdPos. Returns 0, or -1 when a write or seek failed or when they would not end within
// the 4 GiB that a classic file's 32-bit offsets reach (nothing is then written).
int16_t WriteDirectory(TIFFSTATE *state);
// The most bytes that WriteDirectory writes for the tags as they are now, their arrays filled to
// the counts they were made for.
uint64_t DirectoryRoom(const TIFFSTATE *state);
// The link field of the directory that WriteDirectory wrote, which a next page hangs from.
uint64_t IfdLinkPos(const TIFFSTATE *state);
// Frees the values blocks that a directory still holds (a job that ends without writing it).
void FreeTagValues(TIFFSTATE *state);
