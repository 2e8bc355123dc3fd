// A fault switch in the file layer, for tests: makes the k-th write, seek or close from now on
// fail, or makes the k-th write go out short (taking only part of its bytes), as a full disk or
// a signal would.
#pragma once

#include <cstdint>

enum FILEOP : uint8_t { FILEOP_WRITE, FILEOP_SEEK, FILEOP_CLOSE, FILEOP_COUNT };

enum FAULTKIND : uint8_t { FAULT_FAIL, FAULT_SHORT };

// Arms one fault: the dwNth operation of that kind (1 = the next) after this call. Clears the
// operation counters.
void SetFileFault(FILEOP nOp, uint32_t dwNth, FAULTKIND nKind);
void ClearFileFault();
// Operations of that kind since the last SetFileFault or ClearFileFault.
uint32_t CountFileOps(FILEOP nOp);
// Whether the operation now starting is to fail (or, for a write, to go out short).
bool TakeFileFault(FILEOP nOp, FAULTKIND *pnKind);
