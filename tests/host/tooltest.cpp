// The end-to-end tests' fixture, page checks and the trace of a run's file calls.
#include "tests/host/tooltest.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

// Prepares input files for end-to-end tests, has the tool build TIFF files from them, and compares
// decoded pages with the fixtures pixel by pixel. ExpectPages reads a file through ReadTiff and
// hands each page to ExpectPage, with what naming the case in failure messages. TraceFileCalls
// runs the tool through the shell under strace instead of RunTool.
std::string ToolTest::Put(const Fixture &f) const {
    WriteFile(Path(f.name), f.bytes);
    return Path(f.name);
}

void ToolTest::Make(const std::string &out, const std::vector<std::string> &inputs) const {
    std::vector<std::string> args{"-q", "--force"};
    args.insert(args.end(), inputs.begin(), inputs.end());
    args.insert(args.end(), {"-o", out});
    ToolRun run = RunTool(args);
    ASSERT_EQ(run.status, 0) << run.errors;
}

std::vector<std::string> ToolTest::Listing() const {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.' || std::string(e->d_name).size() > 2)
            names.push_back(e->d_name);
    closedir(d);
    // readdir gives names in no fixed order, so they are sorted for comparison.
    std::sort(names.begin(), names.end());
    return names;
}

std::string MakeImages(const char *script) {
    std::string dir = MakeTempDir();
    std::string cmd =
        std::string("/usr/bin/python3 ") + VAVEVAR_HOST_TEST_SOURCE_DIR + "/" + script + " " + dir;
    // EXPECT rather than ASSERT, since ASSERT needs a function that returns void.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return dir;
}

void ExpectPage(const TiffPage &p, const Fixture &f, const std::vector<Rgb> &colours,
                const std::string &what) {
    // A decoded page has width times height entries in rgbaColours, which keeps the indexing below
    // in range.
    ASSERT_TRUE(p.decoded) << what;
    ASSERT_EQ(p.width, f.width) << what;
    ASSERT_EQ(p.height, f.height) << what;
    ASSERT_EQ(p.rawColours.size(), colours.size()) << what;
    for (size_t i = 0; i < colours.size(); ++i) {
        // Entries run row by row: at width 10, entry 23 is reported as pixel 3,2.
        ASSERT_EQ(p.rawColours[i], colours[i])
            << what << " pixel " << i % f.width << "," << i / f.width;
        ASSERT_EQ(p.rgbaColours[i], colours[i]) << what << " (RGBA) pixel " << i;
        // Only palette pages carry indices.
        if (!p.indices.empty()) {
            ASSERT_EQ(p.indices[i], f.indices[i]) << what << " index " << i;
        }
    }
}

void ExpectPages(const std::string &path, const std::vector<const Fixture *> &want,
                 const std::string &what) {
    std::vector<TiffPage> pages = ReadTiff(path);
    // Stops here on a differing count, as the loop indexes pages by want.
    ASSERT_EQ(pages.size(), want.size()) << what;
    for (size_t i = 0; i < want.size(); ++i)
        ExpectPage(pages[i], *want[i], want[i]->colours, what + " page " + std::to_string(i + 1));
}

std::vector<std::string> TraceFileCalls(const std::string &trace, const std::string &env,
                                        const std::vector<std::string> &args) {
    // LeakSanitizer cannot run under ptrace: a sanitizer build is traced without it.
    std::string cmd = env + " ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o " + trace +
                      " -e trace=write,pwrite64,writev,pwritev,pwritev2,fsync,fdatasync,linkat,"
                      "rename,renameat,renameat2 " +
                      VAVEVAR_TOOL;
    // Single quotes keep spaces and shell characters in an argument literal; the argument itself
    // must hold no single quote.
    for (const std::string &a : args)
        cmd += " '" + a + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::vector<std::string> calls;
    std::ifstream in(trace);
    // For "17  fsync(3) = 0" the first space is at 2 and the next other character at 4, leaving
    // "fsync(3) = 0".
    for (std::string line; std::getline(in, line);)
        // After the process id, which strace pads to a width of its own.
        calls.push_back(line.substr(line.find_first_not_of(' ', line.find(' '))));
    return calls;
}
