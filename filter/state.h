// TIFFSTATE, the record of one export job, which the pipeline and the tag directory share; the
// job handle that the host holds is the handle of this record's block, and every other block
// of the job is plain memory that the record owns. The file and everything on its way there
// are the job's output, an object of its own.
#pragma once

#include <cstdint>

#include "codecs/encoder.h"
#include "filter/output.h"
#include "vavevar.h"

// The size of a job's output buffer for ordinary rows. Rows whose worst-case encoding is larger
// get a buffer large enough for one row (OUTFILE::dwBufSize); the file is the same either way. Large
// enough that a write call's own cost is small beside the copy it makes, small enough to stay
// in the second-level cache.
constexpr uint32_t kOutBufSize = 256 * 1024;
// Uncompressed rows only pass through the buffer: larger writes are cheaper for the system, and
// the copy is the same.
constexpr uint32_t kPlainOutBufSize = 1024 * 1024;
// The last byte that a classic TIFF file's 32-bit offsets can place: no write of a job on a
// classic file may end beyond it.
constexpr uint64_t kMaxFileOffset = 0xFFFFFFFFu;
// The entries that a job's tag directory has room for: the filter's own (18 at most), every
// extra tag a host may give (12 more), and one for a value that replaces another.
constexpr int16_t kMaxTags = 32;

struct TIFFTAG;
struct STRIPPOOL;
struct RUNSTATE;

// The values block of an array entry, until the directory is written.
struct TAGVALUES {
    uint8_t *lpValues;
    uint32_t dwBytes;
};

struct TIFFSTATE {
    OUTFILE out;            // the file and the buffer that coded bytes pass through to it
    int16_t nTags;          // tag entries in use
    uint32_t wBytesPerRow;  // bytes in one packed row; 32 bits, as a 24-bit row may pass 65535
    uint16_t wRowsPerStrip; // rows in every strip but possibly the last
    uint16_t wRowsLeft;     // rows still to come in the current strip; 0: next row starts one
    uint64_t qwStripStart;  // file offset of the current strip; 0 until the first row
    uint16_t wCompression;  // TIFF Compression of the job: 1, 2, 3, 4, 5 or 32773

    uint16_t wRowsDone; // image rows taken so far: the index of the next image row

    // The coder of wCompression, reached only through its entry, and its record
    const ENCODER *lpEncoder;
    void *lpCoder;

    BITMAPINFOHEADER bmih; // copy of the host's image header
    TIFFTAG *lpTags;       // the tag table, kMaxTags entries
    TAGVALUES aValues[kMaxTags]; // the values of each array entry, by the entry's index
    uint16_t wPredictor;   // TIFF Predictor: 1, or 2 when LZW codes differenced rows
    uint16_t wPhotometric; // TIFF PhotometricInterpretation of the page

    // Kept for the job's own safety, beyond the record the encoders use
    uint32_t dwRowRoom;    // free bytes that the pipeline keeps before every row
    char *lpszFileName;    // copy of the host's file name, for error reports
    uint16_t wStripsPlanned; // StripOffsets values that the directory has room for
    uint16_t bFailed;        // 1 once a write or seek failed: the job writes nothing more
    uint16_t bCodedStrips;   // 1 once a strip coded by the host went in: the job takes no rows

    // The run that the job belongs to, which holds its file; null for a job of its own
    RUNSTATE *lpRun;

    // Strips coded on worker threads; null while the job codes them itself
    STRIPPOOL *lpPool;
    uint16_t wThreads;       // threads asked for
    uint16_t bShareUndecided; // 1 until the first strip's end decides on a page that may be shared
    uint64_t qwFirstStripNs; // time spent coding the first strip
};
