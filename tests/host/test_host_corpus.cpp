// The host input fuzz target's kept corpus replayed in the ordinary test run, through the same
// target function as under libFuzzer.
#include <gtest/gtest.h>

#include "fuzz/targets.h"
#include "tests/support/corpus.h"

TEST(Corpus, HostInputEveryKeptInputHolds) {
    ReplayCorpus(VAVEVAR_FUZZ_CORPUS, "host_input", FuzzHostInput);
}
