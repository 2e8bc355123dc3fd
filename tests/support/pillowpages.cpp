// Pillow's decoding of whole files: one interpreter writes each file's pages, as sizes and RGB
// bytes, to a file of its own beside it, or says why it could not.
#include "support/pillowpages.h"

#include <cstdio>
#include <fstream>

#include "support/jobs.h"

namespace {

// Has Python decode a list of TIFF files and loads the results as page views. For each path the
// script writes the pages to a side file and prints one line, "ok" or the error; the C++ side
// reads those lines in the same order to match answers to paths. Newlines inside an error text are
// replaced because a second line would shift every later answer.
constexpr char kScript[] = R"(import struct, sys
from PIL import Image, ImageSequence
for path in sys.argv[1:]:
    try:
        with Image.open(path) as im, open(path + '.pillow', 'wb') as out:
            for page in ImageSequence.Iterator(im):
                rgb = page.convert('RGB')
                out.write(struct.pack('<II', *rgb.size) + rgb.tobytes())
        print('ok')
    except Exception as exc:
        print(type(exc).__name__ + ': ' + str(exc).replace('\n', ' '))
)";

std::vector<PAGEVIEW> ReadDecoded(const std::string &path) {
    std::vector<PAGEVIEW> pages;
    std::ifstream in(path, std::ios::binary);
    uint32_t adwSize[2];
    // Each page is two 32-bit sizes, then three bytes per pixel: 8 + 45 bytes for 5 by 3. The loop
    // ends when no full size pair is left.
    while (in.read(reinterpret_cast<char *>(adwSize), sizeof adwSize)) {
        PAGEVIEW page;
        page.dwWidth = adwSize[0];
        page.dwHeight = adwSize[1];
        std::vector<unsigned char> rgb(size_t{adwSize[0]} * adwSize[1] * 3);
        in.read(reinterpret_cast<char *>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
        for (size_t i = 0; i + 2 < rgb.size(); i += 3)
            page.adwPixels.push_back(uint32_t{rgb[i]} << 16 | uint32_t{rgb[i + 1]} << 8 |
                                     rgb[i + 2]);
        pages.push_back(std::move(page));
    }
    return pages;
}

} // namespace

std::vector<PILLOWFILE> ReadPagesWithPillow(const std::vector<std::string> &paths) {
    const std::string script = TempPath("pillow_pages.py");
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before the interpreter starts.
    std::ofstream(script) << kScript;
    std::string cmd = "/usr/bin/python3 " + script;
    for (const std::string &path : paths)
        cmd += " '" + path + "'";
    std::vector<PILLOWFILE> files(paths.size());
    FILE *pipe = popen(cmd.c_str(), "r");
    char szLine[1024];
    for (size_t i = 0; i < paths.size(); ++i) {
        const bool bLine = pipe != nullptr && std::fgets(szLine, sizeof szLine, pipe) != nullptr;
        std::string line = bLine ? szLine : "no answer from the interpreter\n";
        // Drops the line's newline; the fallback text ends in one for the same reason.
        line.pop_back();
        if (line == "ok")
            files[i].pages = ReadDecoded(paths[i] + ".pillow");
        else
            files[i].sError = line;
        // Done after errors too, since a decoding failure can leave a partly written side file.
        std::remove((paths[i] + ".pillow").c_str());
    }
    if (pipe != nullptr)
        pclose(pipe);
    return files;
}
