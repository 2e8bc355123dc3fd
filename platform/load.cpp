// The load hook: runs the library's initialisation when the shared library is loaded, with a
// fixed instance handle and a nonzero heap size, as the original loader would.
#include "vavevar.h"

namespace {

constexpr uint16_t kFilterInstance = 0x2A31;
constexpr uint16_t kLocalHeapSize = 4096;

__attribute__((constructor)) void LoadFilter() {
    LibMain(kFilterInstance, 0, kLocalHeapSize, "");
}

} // namespace
