// The load hook: runs LibMain as the library is loaded. A constructor is given no arguments, so
// the hook passes the instance handle that error reports carry, and a nonzero heap size, as
// LibMain refuses the load without one.
#include "vavevar.h"

namespace {

constexpr uint16_t kFilterInstance = 0x2A31;
constexpr uint16_t kHeapSize = 4096;

__attribute__((constructor)) void LoadFilter() { LibMain(kFilterInstance, 0, kHeapSize, ""); }

} // namespace
