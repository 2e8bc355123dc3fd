// The run's temporary directory, removed at the program's exit unless a test failed.
#include "support/tempdir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {

std::string sRunDir;
pid_t nOwner = 0;

void RemoveRunDir() {
    // A forked child that exits leaves its parent's files alone.
    if (getpid() != nOwner)
        return;
    if (testing::UnitTest::GetInstance()->Failed()) {
        std::fprintf(stderr, "kept %s, which holds the files of the failed tests\n",
                     sRunDir.c_str());
        return;
    }
    std::error_code ec;
    std::filesystem::remove_all(sRunDir, ec);
}

} // namespace

std::string RunTempDir(const char *pszKind) {
    static const bool bMade = [pszKind] {
        std::string pattern = std::string("/tmp/vavevar-") + pszKind + "-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror(pattern.c_str());
            std::abort();
        }
        sRunDir = pattern;
        nOwner = getpid();
        // Made before the handler is registered, so that it is still there when the handler runs.
        testing::UnitTest::GetInstance();
        std::atexit(RemoveRunDir);
        return true;
    }();
    (void)bMade;
    return sRunDir;
}

std::string TempPath(const std::string &name) {
    std::string path = RunTempDir("tests") + "/" + name;
    std::filesystem::remove(path);
    return path;
}
