// Running the command-line host from a test, and reading its TIFF output back with libtiff.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/host/fixtures.h"

struct ToolRun {
    int status = -1;    // exit status, or 128 + signal
    std::string output; // what it wrote to standard output
    std::string errors; // what it wrote to standard error
    long maxRssKb = 0;  // its peak memory
};

// A run of the tool under way.
struct ToolChild {
    pid_t pid = -1;
    std::string outPath, errPath; // where its standard output and error go
};

// The environment entry that gives every page of a run the same DateTime (2000:01:01 00:00:00),
// for runs whose files are compared byte for byte: the time of writing would make two runs a
// second apart differ.
inline const std::string kFixedWritingTime = "SOURCE_DATE_EPOCH=946684800";

// Starts the tool with args (and extra environment entries NAME=VALUE; SOURCE_DATE_EPOCH only
// when they give it, whatever this process was started with), the stop signals at
// their defaults whatever this process was started with, but for those in ignored, which it
// starts with ignored as under nohup; a fileSizeLimit other than 0 is its RLIMIT_FSIZE, with
// SIGXFSZ ignored so that a write past it fails rather than kills.
ToolChild StartTool(const std::vector<std::string> &args, const std::vector<std::string> &env = {},
                    uint64_t fileSizeLimit = 0, int stdinFd = -1,
                    const std::vector<int> &ignored = {});
// Waits for the run to end.
ToolRun FinishTool(const ToolChild &child);
// Runs the tool to its end.
ToolRun RunTool(const std::vector<std::string> &args, const std::vector<std::string> &env = {});
// Runs the tool to its end with input written into a pipe that is its standard input.
ToolRun RunToolPiped(const std::vector<std::string> &args, const std::vector<uint8_t> &input);
// True while the run has not ended (it is not reaped).
bool ToolRunning(const ToolChild &child);
// The bytes that the running tool has written so far (from /proc), -1 when it cannot tell.
long long ToolBytesWritten(const ToolChild &child);

struct TiffPage {
    uint32_t width = 0, height = 0;
    uint16_t bits = 0, samples = 0, photometric = 0, compression = 0, fillOrder = 1;
    uint32_t rowsPerStrip = 0;
    float xres = 0, yres = 0;
    std::vector<Rgb> rawColours;  // from the samples, through PhotometricInterpretation, ColorMap
    std::vector<int> indices;     // palette images: the samples
    std::vector<Rgb> rgbaColours; // libtiff's own RGBA rendering
    bool decoded = false;
};

// Every page of a TIFF file, decoded; empty when libtiff cannot open it.
std::vector<TiffPage> ReadTiff(const std::string &path);
// The TIFF Compression value that the filter writes for a -c name and a depth.
uint16_t ExpectedCompression(const std::string &scheme, uint16_t bits);
