// The fixtures checked against an independent decoder: netpbm (bmptopnm, ppmtoppm, pamdepth) must
// see in every fixture file the colours that the fixture promises, so that the other tests compare
// against real expectations and not against a shared misreading.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "tests/host/fixtures.h"

namespace {

// Runs a shell command and returns what it printed.
std::vector<uint8_t> Capture(const std::string &command) {
    std::vector<uint8_t> out;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    int ch;
    while ((ch = std::fgetc(p)) != EOF)
        out.push_back(static_cast<uint8_t>(ch));
    pclose(p);
    return out;
}

// The pixels of a raw PPM of maxval 255 (as ppmtoppm writes it), empty when it is not one.
std::vector<Rgb> ParsePpm(const std::vector<uint8_t> &b, uint32_t &width, uint32_t &height) {
    std::string text(b.begin(), b.end());
    unsigned w = 0, h = 0, max = 0;
    int used = 0;
    if (std::sscanf(text.c_str(), "P6 %u %u %u%n", &w, &h, &max, &used) != 3 || max != 255)
        return {};
    width = w;
    height = h;
    std::vector<Rgb> px;
    for (size_t i = static_cast<size_t>(used) + 1; i + 2 < b.size() && px.size() < w * h; i += 3)
        px.push_back(Rgb{b[i], b[i + 1], b[i + 2]});
    return px;
}

TEST(Fixtures, NetpbmSeesThePromisedColours) {
    std::string dir = MakeTempDir();
    for (const Fixture &f : AllFixtures()) {
        bool bmp = f.bytes[0] == 'B';
        // netpbm has no reader for masks after a 40-byte header: checked by the readers alone.
        if (f.name == "bmp32_10bit")
            continue;
        std::string path = dir + "/" + f.name;
        WriteFile(path, f.bytes);
        std::string command =
            (bmp ? "bmptopnm " + path + " 2>/dev/null | " : "cat " + path + " | ") +
            "ppmtoppm 2>/dev/null | pamdepth 255 2>/dev/null";
        uint32_t width = 0, height = 0;
        std::vector<Rgb> seen = ParsePpm(Capture(command), width, height);
        ASSERT_EQ(width, f.width) << f.name;
        ASSERT_EQ(height, f.height) << f.name;
        ASSERT_EQ(seen.size(), f.colours.size()) << f.name;
        // A 1-bit BMP's two palette colours stand for the white and black that the host makes
        // of them: the light one is white.
        if (bmp && f.filterBits == 1)
            seen = Thresholded(seen, 128);
        // Channels narrower than 8 bits may be widened with truncation or with rounding.
        int slack = f.name.starts_with("bmp16") ? 1 : 0;
        for (size_t i = 0; i < seen.size(); ++i) {
            const Rgb &a = seen[i], &b = f.colours[i];
            ASSERT_LE(std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b), 3 * slack)
                << f.name << " pixel " << i % f.width << "," << i / f.width;
        }
    }
}

} // namespace
