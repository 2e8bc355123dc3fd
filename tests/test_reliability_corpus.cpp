// The fuzz corpora replayed in the ordinary test run: every starting input, and every input kept
// for the hard case it makes, goes through the same target function as under libFuzzer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz/targets.h"
#include "support/figures.h"

namespace {

using FUZZTARGET = std::string (*)(const uint8_t *, size_t);

struct CORPUS {
    const char *pszDir;
    FUZZTARGET target;
};

class Corpus : public testing::TestWithParam<CORPUS> {};

TEST_P(Corpus, EveryKeptInputHolds) {
    std::filesystem::path dir = std::filesystem::path(VAVEVAR_FUZZ_CORPUS) / GetParam().pszDir;
    uint32_t dwInputs = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
        EXPECT_EQ(GetParam().target(bytes.data(), bytes.size()), "") << entry.path();
        ++dwInputs;
    }
    EXPECT_GT(dwInputs, 0u);
    PrintFigures("corpus %s: %u inputs replayed", GetParam().pszDir, dwInputs);
}

INSTANTIATE_TEST_SUITE_P(Reliability, Corpus,
                         testing::Values(CORPUS{"append", FuzzAppendToFile}, CORPUS{"encode", FuzzEncodeRows},
                                         CORPUS{"optblk", FuzzOptionBlocks}, CORPUS{"codec", FuzzCodecCalls}),
                         [](const testing::TestParamInfo<CORPUS> &param) { return param.param.pszDir; });

} // namespace
