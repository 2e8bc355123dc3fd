// The file layer's fault switch: one armed fault and the operation counters.
#include "platform/faults.h"

namespace {

struct FAULTSWITCH {
    bool bArmed;
    FILEOP nOp;
    uint32_t dwNth;
    FAULTKIND nKind;
    uint32_t adwCount[FILEOP_COUNT];
};

FAULTSWITCH fault{};

} // namespace

void SetFileFault(FILEOP nOp, uint32_t dwNth, FAULTKIND nKind) {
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
