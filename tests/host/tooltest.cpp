// The end-to-end tests' fixture and page check.
#include "tests/host/tooltest.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>

std::string ToolTest::Put(const Fixture &f) const {
    WriteFile(Path(f.name), f.bytes);
    return Path(f.name);
}

std::vector<std::string> ToolTest::Listing() const {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.' || std::string(e->d_name).size() > 2)
            names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::string MakeImages(const char *script) {
    std::string dir = MakeTempDir();
    std::string cmd =
        std::string("/usr/bin/python3 ") + VAVEVAR_HOST_TEST_SOURCE_DIR + "/" + script + " " + dir;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return dir;
}

void ExpectPage(const TiffPage &p, const Fixture &f, const std::vector<Rgb> &colours,
                const std::string &what) {
    ASSERT_TRUE(p.decoded) << what;
    ASSERT_EQ(p.width, f.width) << what;
    ASSERT_EQ(p.height, f.height) << what;
    ASSERT_EQ(p.rawColours.size(), colours.size()) << what;
    for (size_t i = 0; i < colours.size(); ++i) {
        ASSERT_EQ(p.rawColours[i], colours[i])
            << what << " pixel " << i % f.width << "," << i / f.width;
        ASSERT_EQ(p.rgbaColours[i], colours[i]) << what << " (RGBA) pixel " << i;
        if (!p.indices.empty()) {
            ASSERT_EQ(p.indices[i], f.indices[i]) << what << " index " << i;
        }
    }
}
