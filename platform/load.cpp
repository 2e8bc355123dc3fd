// The load hook: runs the library's initialisation when the shared library is loaded. The
// dynamic loader passes it nothing, so the hook supplies a fixed instance handle (the one the
// error callback receives) and a nonzero heap size, without which LibMain refuses the load.
#include "vavevar.h"

namespace {

constexpr uint16_t kFilterInstance = 0x2A31;
constexpr uint16_t kLocalHeapSize = 4096;

__attribute__((constructor)) void LoadFilter() {
    LibMain(kFilterInstance, 0, kLocalHeapSize, "");
}

} // namespace
