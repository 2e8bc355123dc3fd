// The fuzz target over the host's input layer: any bytes as an input file of whatever kind they
// begin like, every page opened, made 1-bit when the input asks, and read in blocks as a job
// reads it.
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "fuzz/targets.h"
#include "host/image.h"

namespace {

// Pages and pixels bounded so that one input stays fast and small in memory.
constexpr uint32_t kMaxPages = 8;
constexpr uint64_t kMaxPixels = uint64_t{1} << 20;
// A job's rows per block: about this many bytes, at least one row.
constexpr uint32_t kBlockBytes = 64 * 1024;

// The bytes before the file: the transform (0 none, 1 threshold, 2 dither, modulo 3), the
// threshold's level, and the rows per block (0: as many as a job passes).
constexpr size_t kPrefixBytes = 3;

// A memory file that holds one input at a time, opened again by its name as a path.
const char *MemoryFilePath() {
    static char path[64];
    static const int fd = [] {
        int made = memfd_create("host_input", 0);
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", made);
        return made;
    }();
    return fd >= 0 ? path : nullptr;
}

bool WriteMemoryFile(const uint8_t *data, size_t size) {
    const char *path = MemoryFilePath();
    FILE *fp = path != nullptr ? std::fopen(path, "wb") : nullptr;
    if (fp == nullptr)
        return false;
    bool ok = std::fwrite(data, 1, size, fp) == size;
    return std::fclose(fp) == 0 && ok;
}

// What the filter is given for the page, checked: a depth it takes, the palette of that depth,
// a size of 1 to 65535 each way within the pixel limit, and 1 bit when made 1-bit.
std::string CheckPage(const HostImage &img, const HostReadOptions &options) {
    const size_t entries = img.bitCount == 24 ? 0 : size_t{1} << img.bitCount;
    if (img.bitCount != 1 && img.bitCount != 4 && img.bitCount != 8 && img.bitCount != 24)
        return "depth " + std::to_string(img.bitCount) + " given to the filter";
    if (img.palette.size() != entries)
        return std::to_string(img.palette.size()) + " palette entries at depth " +
               std::to_string(img.bitCount);
    if (img.width == 0 || img.height == 0 || img.width > 65535 || img.height > 65535 ||
        uint64_t{img.width} * img.height > options.maxPixels)
        return "page of " + std::to_string(img.width) + " x " + std::to_string(img.height);
    if (options.bilevel != kBilevelNone && img.bitCount != 1)
        return "made 1-bit, the page has " + std::to_string(img.bitCount) + " bits";
    return "";
}

// Reads every row of the page in blocks of the given rows (0: as a job sizes them).
void ReadRows(HostImage &img, uint32_t blockRows) {
    const uint32_t stride = HostRowStride(img);
    const uint32_t perBlock =
        blockRows != 0 ? blockRows : std::max<uint32_t>(1, kBlockBytes / stride);
    std::vector<uint8_t> block(static_cast<size_t>(std::min(perBlock, img.height)) * stride);
    std::string why;
    while (img.nextRow < img.height) {
        uint32_t rows = std::min(perBlock, img.height - img.nextRow);
        if (!HostReadBlock(img, rows, block.data(), stride, why))
            return;
    }
}

} // namespace

std::string FuzzHostInput(const uint8_t *data, size_t size) {
    if (size < kPrefixBytes || !WriteMemoryFile(data + kPrefixBytes, size - kPrefixBytes))
        return "";
    HostReadOptions options;
    options.bilevel = static_cast<HostBilevel>(data[0] % 3);
    options.threshold = data[1];
    options.maxPixels = kMaxPixels;
    const uint32_t blockRows = data[2];
    HostImage img;
    std::string why;
    if (!HostOpenImage(MemoryFilePath(), options, img, why))
        return "";
    for (uint32_t page = 1; page <= kMaxPages; ++page) {
        std::string broken = CheckPage(img, options);
        if (!broken.empty())
            return "page " + std::to_string(page) + ": " + broken;
        ReadRows(img, blockRows);
        if (HostNextPage(img, why) != 1)
            return "";
    }
    return "";
}
