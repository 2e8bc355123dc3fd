// One export job: the option block, the image header with its palette, the rows in blocks
// from the top of the image down, the end of the job.
#include "host/job.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "host/progress.h"

namespace {

// Rows are passed in blocks of about this size, so that memory stays the same for any height.
constexpr uint32_t kBlockBytes = 64 * 1024;
constexpr uint32_t kMaxStride = 32767;

std::vector<uint8_t> MakeHeader(const HostImage &img) {
    std::vector<uint8_t> block(sizeof(BITMAPINFOHEADER) + img.palette.size() * sizeof(RGBQUAD));
    BITMAPINFOHEADER bmih{};
    bmih.biSize = sizeof bmih;
    bmih.biWidth = static_cast<int32_t>(img.width);
    bmih.biHeight = static_cast<int32_t>(img.height);
    bmih.biPlanes = 1;
    bmih.biBitCount = img.bitCount;
    bmih.biSizeImage = HostRowStride(img) * img.height;
    bmih.biXPelsPerMeter = img.xPelsPerMeter;
    bmih.biYPelsPerMeter = img.yPelsPerMeter;
    bmih.biClrUsed = static_cast<uint32_t>(img.palette.size());
    std::memcpy(block.data(), &bmih, sizeof bmih);
    if (!img.palette.empty())
        std::memcpy(block.data() + sizeof bmih, img.palette.data(),
                    img.palette.size() * sizeof(RGBQUAD));
    return block;
}


// Feeds every row of the image to the open job.
HostPageResult WriteRows(const HostFilter &filter, HostImage &img, uint16_t hJob,
                         std::string &why) {
    uint32_t stride = HostRowStride(img);
    // The filter's stride is 16 bits: a longer row goes alone, where the stride only counts
    // towards progress, as every row's does.
    bool alone = stride > kMaxStride;
    uint32_t perBlock = alone ? 1 : std::max<uint32_t>(1, kBlockBytes / stride);
    auto passed = static_cast<int16_t>(alone ? kMaxStride : stride);
    std::vector<uint8_t> block(static_cast<size_t>(std::min(perBlock, img.height)) * stride);
    STATUSINFO status{};
    status.lTotal = passed * static_cast<int32_t>(img.height);
    status.lStep = status.lTotal / 200;
    status.lpfnProgress = HostOnProgress;
    while (img.nextRow < img.height) {
        uint32_t rows = std::min(perBlock, img.height - img.nextRow);
        if (!HostReadBlock(img, rows, block.data(), stride, why))
            return kPageInputFailed;
        if (HostInterrupted()) {
            why = "cancelled";
            return kPageCancelled;
        }
        int16_t result = filter.writeBlock(hJob, static_cast<uint16_t>(rows),
                                           passed, block.data(), &status);
        if (result == VAVEVAR_BLOCK_STOPPED) {
            why = "cancelled";
            return kPageCancelled;
        }
        if (result != VAVEVAR_BLOCK_DONE) {
            why = HostFilterCause("the filter could not write the rows");
            return kPageOutputFailed;
        }
    }
    return kPageWritten;
}

} // namespace

uint16_t HostMakeOptionBlock(const HostFilter &filter, const std::vector<HostOption> &options) {
    uint16_t hBlock = filter.optCreate(nullptr);
    for (const HostOption &opt : options) {
        if (hBlock != 0)
            hBlock = filter.optSet(hBlock, opt.key.c_str(), opt.value.c_str());
    }
    return hBlock;
}

std::string HostFilterCause(const char *what) {
    unsigned code = HostTakeFilterError();
    const char *text = vavevar_message_text(code);
    if (text == nullptr)
        return what;
    // The host's name for the option that the filter's text names.
    const char *hint = code == VAVEVAR_ERR_BIGTIFF
                           ? "; --bigtiff on makes a new file a BigTIFF file, which has no such "
                             "limit (a classic file that is appended to stays classic)"
                           : "";
    return std::string(what) + ": " + text + " (filter error " + std::to_string(code) + ")" + hint;
}

const std::string *HostFindOption(const std::vector<HostOption> &options, const char *key) {
    for (auto it = options.rbegin(); it != options.rend(); ++it) {
        if (strcasecmp(it->key.c_str(), key) == 0)
            return &it->value;
    }
    return nullptr;
}

HostPageResult HostWritePage(const HostFilter &filter, HostImage &img,
                             const std::vector<HostOption> &options, const char *file,
                             std::string &why, const HostPageTags &tags) {
    uint16_t hOptions = HostMakeOptionBlock(filter, options);
    if (hOptions == 0) {
        why = "the options do not fit an option block (too long?)";
        return kPageOutputFailed;
    }
    std::vector<uint8_t> header = MakeHeader(img);
    uint32_t reply = 0;
    HostTakeFilterError();
    uint16_t hJob = filter.beginWrite(
        file, reinterpret_cast<const BITMAPINFOHEADER *>(header.data()), hOptions, &reply);
    HostPageResult result = kPageOutputFailed;
    if (hJob == 0) {
        why = HostFilterCause("the filter refused the page");
    } else {
        // The page's name before the end's tags, which may move the input to its next page.
        const std::string page = img.path;
        HostSetTags(filter, hJob, tags.atBegin, page);
        result = WriteRows(filter, img, hJob, why);
        if (result == kPageWritten && tags.atEnd)
            HostSetTags(filter, hJob, tags.atEnd(), page);
        if (filter.endWrite(hJob, 0) == 0 && result == kPageWritten) {
            why = HostFilterCause("the filter could not finish the page");
            result = kPageOutputFailed;
        }
    }
    filter.optFree(hOptions);
    return result;
}
