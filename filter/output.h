// A job's output as one object: the open file and the page's place in it, the buffer that coded
// bytes pass through on their way, the syncs, the link that adds the page, and the take-back of
// a page that is not to be. Jobs, runs, the row pipeline and the strip pool reach the file only
// through these operations.
#pragma once

#include <cstdint>

#include "codecs/encoder.h"
#include "platform/file.h"

struct OUTFILE {
    int32_t hFile; // the open file, HFILE_ERROR once it is closed

    // Coded bytes on their way: they reach the file in the order they are appended.
    uint8_t *lpBuf;      // dwBufSize bytes
    uint32_t dwBufSize;
    uint32_t dwBuffered; // complete bytes waiting in the buffer
    uint64_t qwPos;      // file offset at which the buffer's first byte will go
    uint64_t qwReachEnd; // the furthest end that any write may have reached
    uint16_t bOutOfReach; // 1 once a write was refused as it would pass a classic file's 4 GiB
    uint16_t wFillOrder; // 1, or 2 when every byte is bit-reversed before it goes out
    uint16_t bSync;      // 1 when the page goes to stable storage before and after its link

    // The page's place in the file
    uint64_t qwStart;       // the file's length when the job began: 0, or an existing file's end
    uint64_t qwLinkPos;     // appending: the link field that receives the new directory's offset
    uint64_t qwIfdPos;      // the page's directory, once written
    uint32_t dwPagesBefore; // pages that the file held when the job began
    uint16_t bAppend;       // 1 when appending to an existing file
    uint16_t bIntel;        // 1 for an "II" file, 0 for "MM"
    uint16_t bBig;          // 1 for a BigTIFF file: 8-byte offsets, and no 4 GiB end
    uint16_t bLinkWritten;  // 1 once the link to the new directory may have been written

    // The file itself: what names it whatever path reaches it, and this process's claims on it
    uint64_t qwDevice, qwInode;
    uint32_t dwClaim;      // the entry among the files that this process's jobs hold
    uint32_t dwNameClaim;  // the entry among the names that they create files under
    uint32_t dwLockWaitMs; // how long a job waits for the file's lock ("TIFF_LOCK_WAIT")
    uint16_t bCreated;     // 1 when the job created the file
    uint16_t bUnnamed;     // 1 while that file has no name yet
};

// The free part of the buffer, where a coder puts its bytes; OutTake counts those it put. Inline:
// the row pipeline asks for them at every row.
inline CODEROUT OutRoom(const OUTFILE *out) {
    return CODEROUT(out->lpBuf + out->dwBuffered, out->dwBufSize - out->dwBuffered);
}
inline void OutTake(OUTFILE *out, uint32_t dwBytes) { out->dwBuffered += dwBytes; }
// The file offset that the next byte appended will have.
inline uint64_t OutEnd(const OUTFILE *out) { return out->qwPos + out->dwBuffered; }
// Appends bytes, writing the buffer out as it fills: false when a write failed, or would have
// passed the 4 GiB of a classic file (bOutOfReach is then set and nothing is written).
bool OutAppend(OUTFILE *out, const uint8_t *lpBytes, uint32_t dwBytes);
// Writes the buffer's bytes out and empties it.
bool OutFlush(OUTFILE *out);
// Makes at least dwRoom bytes of room in the buffer: writes its bytes up to the last block
// boundary of the file and keeps the rest at its start, or writes them all where that rest
// would leave too little room.
bool OutFlushToBoundary(OUTFILE *out, uint32_t dwRoom);
// Writes a block at the end of what was appended, past the empty buffer, in one call.
bool OutWriteBlock(OUTFILE *out, const void *lpBlock, uint32_t dwBytes);
// Syncs the file when the output syncs: false when its data did not reach stable storage.
bool OutSync(OUTFILE *out);
// Writes the link that adds the directory at qwIfdPos: in the old last directory when appending,
// else in the new file's header; 4 bytes in a classic file, 8 in a BigTIFF file.
bool OutLink(OUTFILE *out);
// Once the file that the output created holds its pages: gives it its name if it has none yet,
// and syncs its folder when the output syncs. NAMING_TAKEN when another program has taken the
// name meanwhile.
FILENAMING OutPublish(OUTFILE *out, const char *lpszFile);
// Takes back what the output put into the file: a file that it created is removed (one without
// a name only closed), an existing file is cut back to its old length with its old last link
// zeroed again, each step synced when the output syncs. A file that no longer ends where the
// output left it (or that the name no longer reaches) holds another writer's bytes and is left
// alone. A file whose close failed is opened and locked again first. bClose: the file is closed
// afterwards (a run keeps its file open for its next job). True when the bytes were taken back.
bool OutDiscard(OUTFILE *out, const char *lpszFile, bool bClose);

// The buffer that the last output leaves for the next: taken and given back under a lock of its
// own, as jobs in several threads share it. TakeOutBuf gives a block of dwBytes, its bytes unset
// (the one kept when it has that size), null when memory is short.
uint8_t *TakeOutBuf(uint32_t dwBytes);
void GiveBackOutBuf(uint8_t *lpBuf, uint32_t dwBytes);
void FreeSpareOutBuf();
// Takes the lock that an output holds on its file for its whole life, waiting up to dwWaitMs
// for another writer to let go: true when it is held.
bool LockJobFile(int32_t hFile, uint32_t dwWaitMs);
// Replaces each byte by its bit-reversed value.
void ReverseBitOrder(uint8_t *lpBytes, uint32_t dwBytes);
