// The fuzz corpora replayed in the ordinary test run: every starting input, and every input kept
// for the hard case it makes, goes through the same target function as under libFuzzer.
#include <gtest/gtest.h>

#include "fuzz/targets.h"
#include "support/corpus.h"

namespace {

struct CORPUS {
    const char *pszDir;
    FUZZTARGET target;
};

class Corpus : public testing::TestWithParam<CORPUS> {};

TEST_P(Corpus, EveryKeptInputHolds) {
    ReplayCorpus(VAVEVAR_FUZZ_CORPUS, GetParam().pszDir, GetParam().target);
}

INSTANTIATE_TEST_SUITE_P(Reliability, Corpus,
                         testing::Values(CORPUS{"append", FuzzAppendToFile}, CORPUS{"encode", FuzzEncodeRows},
                                         CORPUS{"optblk", FuzzOptionBlocks}, CORPUS{"codec", FuzzCodecCalls}),
                         [](const testing::TestParamInfo<CORPUS> &param) { return param.param.pszDir; });

} // namespace
