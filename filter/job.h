// The pieces of an export job that job begin, the row pipeline and job end share.
#pragma once

#include <cstdint>

#include "filter/state.h"
#include "platform/file.h"
#include "tiff/chain.h"

// The calling thread's number, never given to another thread of the process.
uint64_t ThisThreadNumber();
// Enters a job's file among those this process's jobs hold: the claim's number, or 0 when the
// calling thread already holds an open job on that file.
uint32_t ClaimFile(const FILEID &id);
void ReleaseFile(uint32_t dwClaim);
// Enters the name of a file that a job is about to create among those this process's jobs
// create: 1 with the claim's number, 0 when a job of the calling thread creates it already, -1
// when a job of another thread does, -2 when its folder cannot be reached.
int ClaimNewName(const char *lpszFile, uint32_t *pdwClaim);
// Whether the claim is the one on that name.
bool IsNameOfClaim(uint32_t dwClaim, const char *lpszFile);
// Whether a job of this process is creating a file of that name.
bool IsNameClaimed(const char *lpszFile);
void ReleaseName(uint32_t dwClaim);
// The memo of where a file's chain ends, as the last job of this process on it left it: kept
// with the file's stamp at that job's end, and given back only for a file of the same stamp.
void RememberChainEnd(const FILESTAMP &stamp, const CHAININFO &chain);
bool RecallChainEnd(const FILESTAMP &stamp, CHAININFO *pChain);
void ForgetChainEnd(const FILEID &id);
// Opens the output of a job, or of a run: a new file (or an existing empty one) gets the
// header of an Intel file; an existing TIFF file is locked and walked. Reports error 1 and
// returns HFILE_ERROR when the file can be neither created nor opened as a TIFF file, or when
// its lock cannot be had in time; an existing file is then left untouched.
int32_t OpenOutput(const char *lpszFile, uint16_t hOptions, OUTFILE *pOut);
// A job on a file that a run of the calling thread holds joins the run: 1 with the job's record
// set up on the run's file, 0 when no such run is open, -1 when the run cannot take a job (one
// of its jobs is open, or one failed without taking its page back).
int JoinRun(const char *lpszFile, TIFFSTATE *pJob);
// Whether the job writes the run's first page, which only the run's end links in.
bool IsRunsFirstPage(const TIFFSTATE *state);
// Notes the job's end in its run: its page added, or taken back (or not) after a failure.
void EndRunJob(TIFFSTATE *state, bool bPage, bool bTakenBack);
// An open job's record: null for a handle that names no open job.
TIFFSTATE *FindJob(uint16_t hJob);
// The job's file name as the host passed it.
const char *JobFileName(const TIFFSTATE *state);
// Once the file that the job created holds its page: gives it its name and, when the job
// syncs, syncs its folder. False (error 1) when another program took the name meanwhile.
bool PublishFile(TIFFSTATE *state);
// Marks the job failed and reports the error once.
void FailJob(TIFFSTATE *state, uint16_t wCode);
// Closes the file and takes back what the job put into it: a file that the job created is
// removed, an existing file is cut back to its old length with its old last link zeroed again,
// each step synced when the job syncs. A file that no longer ends where the job left it (or
// that the name no longer reaches) holds another writer's bytes: it is left alone, error 3.
// A job of a run leaves the file open to the run. True when the job's bytes were taken back.
bool DiscardPage(TIFFSTATE *state, const char *lpszFile);
// Ends a job that adds no page: DiscardPage, and the run told when the job belongs to one.
void AbandonPage(TIFFSTATE *state, const char *lpszFile);
// Frees every block the job owns, the record included, and gives up its claim on the file.
void FreeJob(uint16_t hJob, TIFFSTATE *state);
// Writes the buffer's bytes out and empties it.
bool FlushBuffer(TIFFSTATE *state);
// Makes at least dwRoom bytes of room in the buffer: writes its bytes up to the last block
// boundary of the file and keeps the rest at its start, or writes them all where that rest
// would leave too little room.
bool FlushBufferToBoundary(TIFFSTATE *state, uint32_t dwRoom);
// Puts a whole coded strip into the file through the output buffer, recording where it went
// and its size; false (error 3 reported) when that fails.
bool PutStrip(TIFFSTATE *state, const uint8_t *lpBytes, uint32_t dwBytes);


// The job's coder: the table's entry for wCompression and a record of its own; false when
// memory is short. The room that every row needs, its worst case with its strip's closing.
CODERSHAPE CoderShape(const TIFFSTATE *state);
bool OpenCoder(TIFFSTATE *state);
void CloseCoder(TIFFSTATE *state);
uint32_t RowRoom(const TIFFSTATE *state);

// Strip-parallel coding, when the option "TIFF_THREADS" asks for more than one thread and the
// page has strips to share. The job codes its first strip itself, timing it, and starts
// workers at the second only when the whole page would take long enough to pay for them.
// Sets wThreads, the threads asked for, and bShareUndecided when the page may be shared.
void ChooseStripThreads(TIFFSTATE *state, uint16_t hOptions);
// Adds time spent coding the first strip.
void NoteFirstStripTime(TIFFSTATE *state, uint64_t qwNs);
// At the end of the first strip, which the job has closed: true when workers took over the
// page's strips (lpPool set), false when the job goes on coding them itself (also when
// memory or threads are short). Decides once: clears bShareUndecided.
bool ShareStrips(TIFFSTATE *state);
// Stops and joins the workers (after the strips they hold) and frees the pool.
void CloseStripPool(TIFFSTATE *state);
// One row into the strip being filled; strips already coded are written as they come.
bool TakeRowParallel(TIFFSTATE *state, const uint8_t *row);
// Queues the last strip and writes every strip, in order, and the buffer.
bool FinishStripsParallel(TIFFSTATE *state);
// For tests, where VAVEVAR_TEST_HOOKS is 1 only (the shared libraries hold none of them): the
// least projected coding time that starts workers (0: every page with strips to share), back to
// its default, and the pools started so far in the process.
void SetMinParallelNs(uint64_t qwNs);
void ResetMinParallelNs();
uint32_t CountStripPools();
