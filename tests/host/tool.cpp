// Runs the tool as a child process and decodes TIFF pages with libtiff, twice: from the raw
// samples through the photometric interpretation and colour map, and with libtiff's RGBA reader.
#include "tests/host/tool.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace {

// Runs the tool in a forked child whose standard output and error go to temporary files, and turns
// TIFF files into plain pixel lists that tests can compare. Each StartTool needs one FinishTool,
// which reaps the child and deletes both files; ToolRunning and ToolBytesWritten observe the child
// by pid in between. ReadTiff walks a file's directories and has DecodePage fill one TiffPage for
// each, with SampleColour turning raw samples into colours.
Rgb SampleColour(const TiffPage &p, const uint8_t *row, uint32_t x, const uint16_t *map[3]) {
    if (p.samples == 3)
        return Rgb{row[3 * x], row[3 * x + 1], row[3 * x + 2]};
    uint32_t bit = x * p.bits;
    // Samples are packed from the high bit down. With 4 bits and x = 3, bit is 12, so byte 1 is
    // shifted by 0 and masked with 15, giving its low half.
    uint32_t v = (row[bit / 8] >> (8 - p.bits - bit % 8)) & ((1u << p.bits) - 1);
    // Colour map entries are 16 bits wide, so the high byte gives the 8-bit colour.
    if (p.photometric == PHOTOMETRIC_PALETTE)
        return Rgb{uint8_t(map[0][v] >> 8), uint8_t(map[1][v] >> 8), uint8_t(map[2][v] >> 8)};
    uint32_t max = (1u << p.bits) - 1;
    // Scales to 0..255: a 4-bit sample of 3 gives 3 * 255 / 15 = 51, or 204 when white is zero, as
    // it is first turned into 12.
    uint8_t grey = uint8_t((p.photometric == PHOTOMETRIC_MINISWHITE ? max - v : v) * 255 / max);
    return Rgb{grey, grey, grey};
}

// Each early return leaves decoded false, with the fields and colours gathered so far still in the
// page.
void DecodePage(TIFF *tif, TiffPage &p) {
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &p.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &p.height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &p.bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &p.samples);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &p.photometric);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &p.compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &p.fillOrder);
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &p.rowsPerStrip);
    TIFFGetField(tif, TIFFTAG_XRESOLUTION, &p.xres);
    TIFFGetField(tif, TIFFTAG_YRESOLUTION, &p.yres);
    const uint16_t *map[3] = {};
    if (p.photometric == PHOTOMETRIC_PALETTE &&
        !TIFFGetField(tif, TIFFTAG_COLORMAP, &map[0], &map[1], &map[2]))
        return;
    std::vector<uint8_t> row(static_cast<size_t>(TIFFScanlineSize(tif)));
    for (uint32_t y = 0; y < p.height; ++y) {
        if (TIFFReadScanline(tif, row.data(), y, 0) < 0)
            return;
        for (uint32_t x = 0; x < p.width; ++x) {
            p.rawColours.push_back(SampleColour(p, row.data(), x, map));
            // Below 8 bits this reads two indices a byte, the left pixel in the high half: x = 3
            // takes the low half of row[1].
            if (p.photometric == PHOTOMETRIC_PALETTE)
                p.indices.push_back(p.bits == 8 ? row[x] : (row[x / 2] >> (x % 2 ? 0 : 4)) & 15);
        }
    }
    std::vector<uint32_t> rgba(static_cast<size_t>(p.width) * p.height);
    // Top-left orientation puts the top row first, so that entry i is the same pixel here as in
    // rawColours.
    if (!TIFFReadRGBAImageOriented(tif, p.width, p.height, rgba.data(), ORIENTATION_TOPLEFT, 0))
        return;
    for (uint32_t v : rgba)
        p.rgbaColours.push_back(
            Rgb{uint8_t(TIFFGetR(v)), uint8_t(TIFFGetG(v)), uint8_t(TIFFGetB(v))});
    p.decoded = true;
}

} // namespace

ToolChild StartTool(const std::vector<std::string> &args, const std::vector<std::string> &env,
                    uint64_t fileSizeLimit, int stdinFd, const std::vector<int> &ignored) {
    ToolChild child;
    char outPath[] = "/tmp/vavevar-stdout-XXXXXX";
    char errPath[] = "/tmp/vavevar-stderr-XXXXXX";
    int outFd = mkstemp(outPath);
    int errFd = mkstemp(errPath);
    child.outPath = outPath;
    child.errPath = errPath;
    child.pid = fork();
    if (child.pid == 0) {
        dup2(outFd, STDOUT_FILENO);
        dup2(errFd, STDERR_FILENO);
        if (stdinFd >= 0)
            dup2(stdinFd, STDIN_FILENO);
        // A shell's background job starts with SIGINT and SIGQUIT ignored, which the tool keeps.
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
            signal(sig, SIG_DFL);
        // Comes after the reset to defaults, so that a signal in both lists ends up ignored;
        // ignored signals stay ignored across execv.
        for (int sig : ignored)
            signal(sig, SIG_IGN);
        if (fileSizeLimit != 0) {
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit {
                fileSizeLimit, fileSizeLimit
            };
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        std::vector<char *> argv{const_cast<char *>(VAVEVAR_TOOL)};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        // Removed before env is applied, so that an entry from the caller survives.
        unsetenv("SOURCE_DATE_EPOCH");
        // putenv keeps the pointer itself, which holds because env outlives the child's path to
        // execv.
        for (const std::string &e : env)
            putenv(const_cast<char *>(e.c_str()));
        execv(VAVEVAR_TOOL, argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process.
        _exit(127);
    }
    close(outFd);
    close(errFd);
    return child;
}

ToolRun FinishTool(const ToolChild &child) {
    ToolRun run;
    int status = 0;
    struct rusage usage {};
    wait4(child.pid, &status, 0, &usage);
    // A run killed by SIGKILL (9) gives 137.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.maxRssKb = usage.ru_maxrss;
    // Read only after the wait, when the tool has finished writing.
    std::vector<uint8_t> out = ReadFile(child.outPath), err = ReadFile(child.errPath);
    run.output.assign(out.begin(), out.end());
    run.errors.assign(err.begin(), err.end());
    unlink(child.outPath.c_str());
    unlink(child.errPath.c_str());
    return run;
}

ToolRun RunTool(const std::vector<std::string> &args, const std::vector<std::string> &env) {
    return FinishTool(StartTool(args, env));
}

ToolRun RunToolPiped(const std::vector<std::string> &args, const std::vector<uint8_t> &input) {
    int fds[2];
    if (pipe(fds) != 0)
        return ToolRun{};
    // Without this the tool would inherit the write end of its own input and never see end of
    // file.
    fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    // Started before SIGPIPE is ignored below, as the child would inherit that setting.
    ToolChild child = StartTool(args, {}, 0, fds[0]);
    // Leaves the tool's side as the reader, so that writing fails once the tool has closed it.
    close(fds[0]);
    // A tool that refuses its input early closes the pipe: the write then fails, no signal.
    void (*old)(int) = signal(SIGPIPE, SIG_IGN);
    // A write may take only part of the data, so at advances by what was accepted.
    for (size_t at = 0; at < input.size();) {
        ssize_t n = write(fds[1], input.data() + at, input.size() - at);
        if (n <= 0)
            break;
        at += static_cast<size_t>(n);
    }
    // Gives the tool its end of input; it must come before the wait in FinishTool, or both sides
    // could wait forever.
    close(fds[1]);
    signal(SIGPIPE, old);
    return FinishTool(child);
}

bool ToolRunning(const ToolChild &child) {
    siginfo_t info{};
    // WNOWAIT leaves an ended child for FinishTool to reap. With WNOHANG, si_pid stays 0 while the
    // child is still running.
    return waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

long long ToolBytesWritten(const ToolChild &child) {
    std::ifstream io("/proc/" + std::to_string(child.pid) + "/io");
    std::string key;
    long long value = -1;
    while (io >> key >> value) {
        // wchar counts the bytes passed to write calls, whether or not they have reached the disk.
        if (key == "wchar:")
            return value;
    }
    return -1;
}

std::vector<TiffPage> ReadTiff(const std::string &path) {
    std::vector<TiffPage> pages;
    TIFFSetWarningHandler(nullptr);
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    if (tif == nullptr)
        return pages;
    do {
        // Added before decoding, so a page that fails still counts and keeps its place.
        pages.emplace_back();
        DecodePage(tif, pages.back());
    } while (TIFFReadDirectory(tif));
    TIFFClose(tif);
    return pages;
}

uint16_t ExpectedCompression(const std::string &scheme, uint16_t bits) {
    if (scheme == "none")
        return COMPRESSION_NONE;
    // Depth is tested before the fax names: "g4" at 8 bits gives LZW, while "lzw" at 1 bit falls
    // through to PackBits.
    if (bits != 1)
        return COMPRESSION_LZW;
    if (scheme == "mh")
        return COMPRESSION_CCITTRLE;
    if (scheme == "g3")
        return COMPRESSION_CCITTFAX3;
    if (scheme == "g4")
        return COMPRESSION_CCITTFAX4;
    return COMPRESSION_PACKBITS; // packbits, and lzw, which the filter has only for deeper images
}
