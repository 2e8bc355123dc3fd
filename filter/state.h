// TIFFSTATE, the record of one export job, which the pipeline and the tag directory share; the
// job handle that the host holds is the handle of this record's block, and every other block
// of the job is plain memory that the record owns.
#pragma once

#include <cstdint>

#include "codecs/encoder.h"
#include "vavevar.h"

// The size of a job's output buffer for ordinary rows. Rows whose worst-case encoding is larger
// get a buffer large enough for one row (dwOutBufSize); the file is the same either way. Large
// enough that a write call's own cost is small beside the copy it makes, small enough to stay
// in the second-level cache.
constexpr uint32_t kOutBufSize = 256 * 1024;
// Uncompressed rows only pass through the buffer: larger writes are cheaper for the system, and
// the copy is the same.
constexpr uint32_t kPlainOutBufSize = 1024 * 1024;
// The last byte that a classic TIFF file's 32-bit offsets can place: no write of a job may end
// beyond it.
constexpr uint64_t kMaxFileOffset = 0xFFFFFFFFu;
// The entries that a job's tag directory has room for.
constexpr int16_t kMaxTags = 20;

struct TIFFTAG;
struct STRIPPOOL;
struct RUNSTATE;

// The values block of an array entry, until the directory is written.
struct TAGVALUES {
    uint8_t *lpValues;
    uint32_t dwBytes;
};

struct TIFFSTATE {
    int32_t hFile;          // the open output file
    uint8_t *lpOutBuf;      // output buffer, dwOutBufSize bytes
    int32_t nOutBytes;      // complete bytes waiting in the output buffer
    int16_t nTags;          // tag entries in use
    uint32_t wBytesPerRow;  // bytes in one packed row; 32 bits, as a 24-bit row may pass 65535
    uint16_t wRowsPerStrip; // rows in every strip but possibly the last
    uint16_t wRowsLeft;     // rows still to come in the current strip; 0: next row starts one
    uint32_t lStripStart;   // file offset of the current strip; 0 until the first row
    uint16_t wCompression;  // TIFF Compression of the job: 1, 2, 3, 4, 5 or 32773

    uint16_t wRowsDone; // image rows taken so far: the index of the next image row

    // The coder of wCompression, reached only through its entry, and its record
    const ENCODER *lpEncoder;
    void *lpCoder;

    BITMAPINFOHEADER bmih; // copy of the host's image header
    TIFFTAG *lpTags;       // the tag table, kMaxTags entries
    TAGVALUES aValues[kMaxTags]; // the values of each array entry, by the entry's index
    uint32_t lJobStart;    // file position when the job began: 0, or an existing file's end
    uint32_t lLinkPos;     // offset of the link field that receives the new directory's offset
    uint32_t dwPagesBefore; // pages that the file held when the job began
    uint16_t bAppend;      // 1 when appending to an existing file
    uint16_t bIntel;       // 1 for an "II" file, 0 for "MM"
    uint16_t wFillOrder;   // 1, or 2 when every output byte is bit-reversed before writing
    uint16_t wPredictor;   // TIFF Predictor: 1, or 2 when LZW codes differenced rows

    // Kept for the job's own safety, beyond the record the encoders use
    uint32_t dwOutBufSize; // bytes in the output buffer
    uint32_t dwRowRoom;    // free bytes that the pipeline keeps before every row
    char *lpszFileName;    // copy of the host's file name, for error reports
    uint16_t wStripsPlanned; // StripOffsets values that the directory has room for
    uint16_t bFailed;        // 1 once a write or seek failed: the job writes nothing more
    uint16_t bCreated;       // 1 when the job created the file (removed again on failure)
    uint16_t bUnnamed;       // 1 while the file that the job created has no name yet
    uint32_t dwNameClaim;    // the job's claim on the name it creates its file under
    uint32_t dwFilePos;      // file offset at which the buffer's first byte will go

    // Kept so that a page is never lost to another writer or to a power loss
    uint64_t qwDevice, qwInode; // the file the job holds locked, whatever name reaches it
    uint32_t dwClaim;           // the job's entry among the files this process has open
    uint32_t dwLockWaitMs;      // how long the job waits for its file's lock ("TIFF_LOCK_WAIT")
    uint64_t qwReachEnd;   // the furthest end that any write of the job may have reached
    uint32_t lIfdPos;      // file offset of the page's IFD, once written
    uint16_t bLinkWritten; // 1 once the link to the new IFD may have been written
    uint16_t bSync;        // 1 when the page goes to stable storage before and after its link

    // The run that the job belongs to, which holds its file; null for a job of its own
    RUNSTATE *lpRun;

    // Strips coded on worker threads; null while the job codes them itself
    STRIPPOOL *lpPool;
    uint16_t wThreads;       // threads asked for until the first strip's end decides, then 1
    uint64_t qwFirstStripNs; // time spent coding the first strip
};

// Notes that a write is about to reach qwEnd, for the check that a discarded page ends where
// the job left it.
inline void NoteFileReach(TIFFSTATE *state, uint64_t qwEnd) {
    if (qwEnd > state->qwReachEnd)
        state->qwReachEnd = qwEnd;
}
