// Test switches in the file layer: a fault that makes the k-th write, seek, sync, close or read from
// now on fail, or the k-th write go out short (taking only part of its bytes), as a full disk
// or a signal would; and a recorder that sees every change the layer makes to a file. Both
// belong to the thread that sets them, so that tests in several threads do not meet. They exist
// only where VAVEVAR_TEST_HOOKS is 1 (the test programs' objects); the shared libraries are built
// with 0, where the file layer's checks of them are constants and fold away.
#pragma once

#ifndef VAVEVAR_TEST_HOOKS
#error "VAVEVAR_TEST_HOOKS unset: only sources that CMakeLists.txt builds both ways reach the hooks"
#endif

#include <cstdint>

enum FILEOP : uint8_t {
    FILEOP_WRITE,
    FILEOP_SEEK,
    FILEOP_CLOSE,
    FILEOP_SYNC,
    FILEOP_READ,
    FILEOP_COUNT
};

enum FAULTKIND : uint8_t { FAULT_FAIL, FAULT_SHORT };

// Arms one fault: the dwNth operation of that kind (1 = the next) after this call. Clears the
// operation counters.
void SetFileFault(FILEOP nOp, uint32_t dwNth, FAULTKIND nKind);
void ClearFileFault();
// Operations of that kind since the last SetFileFault or ClearFileFault.
uint32_t CountFileOps(FILEOP nOp);

// One change to a file as the layer made it: bytes written at a position, a new length, or a
// sync after which every change before it is on stable storage.
enum FILECHANGEKIND : uint8_t { CHANGE_WRITE, CHANGE_TRUNCATE, CHANGE_SYNC };
struct FILECHANGE {
    FILECHANGEKIND nKind;
    int32_t hFile;
    uint64_t qwPos;          // CHANGE_WRITE: where the bytes went; CHANGE_TRUNCATE: the length
    const uint8_t *lpBytes;  // CHANGE_WRITE: the bytes, valid during the call only
    uint32_t dwBytes;
};
using FILERECORDPROC = void (*)(const FILECHANGE &change, void *lpContext);
// Calls lpfnRecord after every change that succeeded; null stops recording.
void SetFileRecorder(FILERECORDPROC lpfnRecord, void *lpContext);

// The file layer's side: whether the operation now starting is to fail (or, for a write, to go
// out short), and the changes it made.
#if VAVEVAR_TEST_HOOKS
bool TakeFileFault(FILEOP nOp, FAULTKIND *pnKind);
void RecordFileChange(const FILECHANGE &change);
bool IsRecordingFiles();
#else
inline bool TakeFileFault(FILEOP, FAULTKIND *) { return false; }
inline void RecordFileChange(const FILECHANGE &) {}
inline bool IsRecordingFiles() { return false; }
#endif
