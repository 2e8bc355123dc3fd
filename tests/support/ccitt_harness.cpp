// Test support: the pipeline's handling of the CCITT coders, reduced to one image in memory and
// driven through the coders' entries.
#include "ccitt_harness.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "codecs/ccitt.h"

namespace {

// What the buffer holds where no step has stored: coders must never read the room they get.
constexpr uint8_t kPoison = 0xA5;
// Bytes past a row's bound that are watched for stores.
constexpr uint32_t kGuardBytes = 64;

// One image on its way through the buffer: the bytes the steps returned as they were when
// returned, to find any that a later step changed.
struct RUN {
    const ENCODER &entry;
    void *coder;
    uint32_t bound;
    std::vector<uint8_t> buf;
    uint32_t fill;
    std::vector<uint8_t> returned;
    CCITTRESULT result;
};

void Fault(RUN &run, const std::string &what) {
    if (run.result.fault.empty())
        run.result.fault = what;
}

// Moves the returned bytes into the current strip and poisons the buffer again.
void WriteOut(RUN &run) {
    if (!std::equal(run.returned.begin(), run.returned.end(), run.buf.begin()))
        Fault(run, "a step changed bytes that an earlier one returned");
    std::vector<uint8_t> &strip = run.result.strips.back();
    strip.insert(strip.end(), run.buf.begin(), run.buf.begin() + run.fill);
    std::fill(run.buf.begin(), run.buf.end(), kPoison);
    run.returned.clear();
    run.fill = 0;
}

// Takes what a step returned at the fill point.
uint32_t Keep(RUN &run, uint32_t count) {
    if (count > run.buf.size() - run.fill) {
        Fault(run, "a step returned more bytes than its room");
        return 0;
    }
    run.returned.insert(run.returned.end(), run.buf.begin() + run.fill,
                        run.buf.begin() + run.fill + count);
    run.fill += count;
    return count;
}

CODEROUT Room(RUN &run) {
    if (run.buf.size() - run.fill < run.bound)
        WriteOut(run);
    return CODEROUT(run.buf.data() + run.fill, run.buf.size() - run.fill);
}

// One row, with the bytes past its bound watched.
void TakeRow(RUN &run, const std::vector<uint8_t> &row, size_t y) {
    const CODEROUT out = Room(run);
    const size_t guardFrom = run.fill + run.bound;
    const size_t guardTo = std::min(run.buf.size(), guardFrom + kGuardBytes);
    const std::vector<uint8_t> guard(run.buf.begin() + guardFrom, run.buf.begin() + guardTo);
    const uint32_t count = run.entry.EncodeRow(run.coder, row.data(), out);
    run.result.rowBytes.push_back(Keep(run, count));
    if (count > run.bound || !std::equal(guard.begin(), guard.end(), run.buf.begin() + guardFrom))
        Fault(run, "row " + std::to_string(y) + " wrote beyond its bytes");
}

} // namespace

const ENCODER &CcittEntry(uint16_t compression) {
    return compression == 2 ? kEncoderMh : compression == 3 ? kEncoderG3 : kEncoderG4;
}

CODERSHAPE CcittShape(uint32_t width) { return CODERSHAPE{width, (width + 7) / 8, 1}; }

CCITTRESULT EncodeCcitt(const CCITTJOB &job, const ROWS &rows) {
    const CODERSHAPE shape = CcittShape(job.width);
    const ENCODER &entry = CcittEntry(job.compression);
    const uint32_t bound = entry.BoundRow(shape);
    RUN run{entry, entry.Open(shape), bound, {}, 0, {}, {}};
    if (run.coder == nullptr) {
        run.result.fault = "the coder did not open";
        return run.result;
    }
    run.buf.assign(std::max(job.bufferSize, bound), kPoison);
    const uint32_t perStrip = job.rowsPerStrip == 0 ? 65535 : job.rowsPerStrip;
    run.result.strips.emplace_back();
    for (size_t y = 0; y < rows.size(); ++y) {
        if (y != 0 && y % perStrip == 0) {
            Keep(run, entry.CloseStrip(run.coder, Room(run)));
            WriteOut(run);
            run.result.strips.emplace_back();
        }
        if (y % perStrip == 0)
            Keep(run, entry.OpenStrip(run.coder, Room(run)));
        TakeRow(run, rows[y], y);
    }
    Keep(run, entry.CloseImage(run.coder, Room(run)));
    WriteOut(run);
    entry.Free(run.coder);
    return run.result;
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
