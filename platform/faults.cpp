// The file layer's test switches: one armed fault with the operation counters, and the change
// recorder, each kept per thread.
#include "platform/faults.h"

namespace {

// Counts the calling thread's file operations by kind and can make one chosen operation fail.
// TakeFileFault counts each call, armed or not, and reports the fault when the count equals dwNth.
// A separate recorder passes each reported change to its callback.
struct FAULTSWITCH {
    bool bArmed;
    FILEOP nOp;
    uint32_t dwNth;
    FAULTKIND nKind;
    uint32_t adwCount[FILEOP_COUNT];
};

struct RECORDER {
    FILERECORDPROC lpfnRecord;
    void *lpContext;
};

thread_local FAULTSWITCH fault{};
thread_local RECORDER recorder{};

} // namespace

void SetFileFault(FILEOP nOp, uint32_t dwNth, FAULTKIND nKind) {
    // The empty braces zero the counters, so dwNth counts from here: 2 hits the second such
    // operation.
    fault = FAULTSWITCH{true, nOp, dwNth, nKind, {}};
}

void ClearFileFault() { fault = FAULTSWITCH{}; }

uint32_t CountFileOps(FILEOP nOp) { return fault.adwCount[nOp]; }

bool TakeFileFault(FILEOP nOp, FAULTKIND *pnKind) {
    uint32_t dwCount = ++fault.adwCount[nOp];
    if (!fault.bArmed || fault.nOp != nOp || fault.dwNth != dwCount)
        return false;
    *pnKind = fault.nKind;
    return true;
}

void SetFileRecorder(FILERECORDPROC lpfnRecord, void *lpContext) {
    recorder = RECORDER{lpfnRecord, lpContext};
}

void RecordFileChange(const FILECHANGE &change) {
    if (recorder.lpfnRecord != nullptr)
        recorder.lpfnRecord(change, recorder.lpContext);
}

bool IsRecordingFiles() { return recorder.lpfnRecord != nullptr; }
