// Replaying a kept fuzz corpus through its target function.
#include "corpus.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "figures.h"

// Feeds each file of one corpus directory to a fuzz target as raw bytes and expects an empty
// string back.
void ReplayCorpus(const std::string &dir, const char *pszName, FUZZTARGET target) {
    uint32_t dwInputs = 0;
    for (const auto &entry :
         std::filesystem::directory_iterator(std::filesystem::path(dir) / pszName)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
        EXPECT_EQ(target(bytes.data(), bytes.size()), "") << entry.path();
        ++dwInputs;
    }
    // Without this check, an empty directory would pass with nothing tested.
    EXPECT_GT(dwInputs, 0u);
    PrintFigures("corpus %s: %u inputs replayed", pszName, dwInputs);
}
