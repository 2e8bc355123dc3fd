// The libFuzzer entry of one fuzz target, chosen by VAVEVAR_FUZZ_TARGET when it is compiled: a
// broken invariant stops the run as a crash, with its description.
#include <cstdio>
#include <cstdlib>

#include "fuzz/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string sBroken = VAVEVAR_FUZZ_TARGET(data, size);
    if (!sBroken.empty()) {
        std::fprintf(stderr, "invariant broken: %s\n", sBroken.c_str());
        std::abort();
    }
    return 0;
}
