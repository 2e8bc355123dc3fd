// Test support: the pipeline's handling of the CCITT coders, reduced to one image in memory.
#include "ccitt_harness.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "codecs/ccitt.h"

namespace {

struct BUFFER {
    std::unique_ptr<uint8_t[]> data;
    uint32_t size;
};

uint32_t RowBound(const CCITTJOB &job) {
    if (job.compression == 4)
        return BoundRowG4(job.width) + kCloseBytesG4;
    return BoundRow1D(job.width, job.compression == 3) + kCloseBytesG3;
}

// Moves the complete bytes into the strip; the pending Group 4 byte goes to position 0.
void WriteOut(BUFFER &buf, TIFFSTATE &state, std::vector<uint8_t> &strip, bool carry) {
    const uint32_t n = static_cast<uint32_t>(state.nOutBytes);
    strip.insert(strip.end(), buf.data.get(), buf.data.get() + n);
    const uint8_t pending = carry ? buf.data[n] : 0;
    std::memset(buf.data.get(), 0, std::min(buf.size, n + 1));
    buf.data[0] = pending;
    state.nOutBytes = 0;
}

// Everything after the fill point (and the pending byte) must still be zero.
bool IsCleanFrom(const BUFFER &buf, uint32_t from, uint32_t to) {
    to = std::min(to, buf.size);
    for (uint32_t i = from; i < to; ++i)
        if (buf.data[i] != 0)
            return false;
    return true;
}

int32_t EncodeRow(const CCITTJOB &job, uint8_t *out, const uint8_t *row, TIFFSTATE &state) {
    if (job.compression == 4)
        return EncodeRowG4(out, row, &state);
    return EncodeRow1D(out, row, &state, job.compression == 3);
}

void CloseImage(const CCITTJOB &job, BUFFER &buf, TIFFSTATE &state, std::vector<uint8_t> &strip) {
    if (job.compression == 4) {
        CloseImageG4(&state);
    } else if (job.compression == 3) {
        if (static_cast<uint32_t>(state.nOutBytes) + kCloseBytesG3 > buf.size)
            WriteOut(buf, state, strip, false);
        CloseImageG3(buf.data.get() + state.nOutBytes);
        state.nOutBytes += kCloseBytesG3;
    }
    WriteOut(buf, state, strip, false);
}

} // namespace

CCITTRESULT EncodeCcitt(const CCITTJOB &job, const ROWS &rows) {
    CCITTRESULT result;
    const uint32_t bound = RowBound(job);
    BUFFER buf{nullptr, std::max(job.bufferSize, bound)};
    buf.data = std::make_unique<uint8_t[]>(buf.size); // zeroed
    std::vector<uint16_t> ref(SizeG4List(job.width)), coding(SizeG4List(job.width));
    TIFFSTATE state{};
    state.bmih.biWidth = static_cast<int32_t>(job.width);
    state.pRefLine = ref.data();
    state.pCodeLine = coding.data();
    state.wG4ListSize = SizeG4List(job.width);
    ResetRefLineG4(&state);
    const uint32_t perStrip = job.rowsPerStrip == 0 ? 65535 : job.rowsPerStrip;
    state.wRowsPerStrip = static_cast<uint16_t>(perStrip);
    const bool g4 = job.compression == 4;
    result.strips.emplace_back();
    for (size_t y = 0; y < rows.size(); ++y) {
        if (y != 0 && y % perStrip == 0) {
            if (g4)
                CloseStripG4(&state);
            WriteOut(buf, state, result.strips.back(), false);
            result.strips.emplace_back();
        } else if (state.nOutBytes != 0 && buf.size - state.nOutBytes < bound) {
            WriteOut(buf, state, result.strips.back(), g4);
        }
        if (y % perStrip == 0)
            state.wRowsLeft = state.wRowsPerStrip;
        const uint32_t at = static_cast<uint32_t>(state.nOutBytes);
        state.nOutBytes += EncodeRow(job, buf.data.get() + at, rows[y].data(), state);
        state.wRowsLeft -= 1;
        state.wRowsDone += 1;
        const uint32_t fill = static_cast<uint32_t>(state.nOutBytes) + (g4 ? 1 : 0);
        if (fill > at + bound || !IsCleanFrom(buf, fill, at + bound + 64))
            result.fault = "row " + std::to_string(y) + " wrote beyond its bytes";
    }
    CloseImage(job, buf, state, result.strips.back());
    return result;
}

RAWTIFF MakeCcittTiff(const CCITTJOB &job, uint32_t height, const ROWS &strips) {
    RAWTIFF image;
    image.width = job.width;
    image.height = height;
    image.compression = job.compression;
    image.photometric = 0;
    image.t4Options = job.compression == 3 ? 4 : 0;
    image.rowsPerStrip = job.rowsPerStrip == 0 ? height : job.rowsPerStrip;
    image.strips = strips;
    return image;
}

ROWS RoundTripCcitt(const CCITTJOB &job, const ROWS &rows, std::string *fault) {
    const CCITTRESULT coded = EncodeCcitt(job, rows);
    *fault = coded.fault;
    if (!fault->empty())
        return {};
    const uint32_t height = static_cast<uint32_t>(rows.size());
    const std::string path =
        TempTiffPath("c" + std::to_string(job.compression) + "w" + std::to_string(job.width));
    if (!WriteRawTiff(path, MakeCcittTiff(job, height, coded.strips))) {
        *fault = "libtiff refused the strips";
        return {};
    }
    ROWS decoded = ReadTiffRows(path, fault);
    std::remove(path.c_str());
    if (decoded.empty() && fault->empty())
        *fault = "libtiff could not read the file back";
    return decoded;
}
