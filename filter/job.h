// The pieces of an export job that job begin, the row pipeline and job end share.
#pragma once

#include <cstdint>

#include "filter/state.h"
#include "platform/file.h"

// Enters a job's file among those this process's jobs hold: the claim's number, or 0 when the
// calling thread already holds an open job on that file.
uint32_t ClaimFile(const FILEID &id);
void ReleaseFile(uint32_t dwClaim);
// An open job's record: null for a handle that names no open job.
TIFFSTATE *FindJob(uint16_t hJob);
// The job's file name as the host passed it.
const char *JobFileName(const TIFFSTATE *state);
// Syncs the file when the job syncs: false when the data did not reach stable storage.
bool SyncPage(TIFFSTATE *state);
// Marks the job failed and reports the error once.
void FailJob(TIFFSTATE *state, uint16_t wCode);
// Closes the file and takes back what the job put into it: a file that the job created is
// removed, an existing file is cut back to its old length with its old last link zeroed again,
// each step synced when the job syncs. A file that no longer ends where the job left it (or
// that the name no longer reaches) holds another writer's bytes: it is left alone, error 3.
void DiscardPage(TIFFSTATE *state, const char *lpszFile);
// Frees every block the job owns, the record included, and gives up its claim on the file.
void FreeJob(uint16_t hJob, TIFFSTATE *state);
// An output buffer of dwBytes, its bytes unset: the one the last job left when it has that
// size, else a new block; null when memory is short.
uint8_t *TakeOutBuf(uint32_t dwBytes);
// Keeps a job's output buffer of dwBytes for the next job when none is kept, else frees it.
void GiveBackOutBuf(uint8_t *lpBuf, uint32_t dwBytes);
// Frees the kept output buffer.
void FreeSpareOutBuf();
// Writes the buffer's bytes out and empties it.
bool FlushBuffer(TIFFSTATE *state);

// Replaces each byte by its bit-reversed value.
void ReverseBitOrder(uint8_t *lpBytes, uint32_t dwBytes);

// The job's coder: the table's entry for wCompression and a record of its own; false when
// memory is short. The room that every row needs, its worst case with its strip's closing.
bool OpenCoder(TIFFSTATE *state);
void CloseCoder(TIFFSTATE *state);
uint32_t RowRoom(const TIFFSTATE *state);
