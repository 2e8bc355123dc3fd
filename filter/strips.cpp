// Strip-parallel coding: each strip's rows are copied into a slot of the job's pool, coded by
// a worker thread with a coder of its own, and written in strip order by the thread that passes
// the rows. Every strip is a code stream of its own, so the file is byte for byte the one that
// one coder writes.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <algorithm>

#include "filter/filter.h"
#include "filter/job.h"
#include "platform/threads.h"
#include "tiff/directory.h"
#include "tiff/select.h"

struct STRIPPOOL;

namespace {

constexpr uint32_t kMaxThreads = 64;
// Slots for each worker: one being coded while the next waits, so no worker idles while the
// rows of the next strip arrive.
constexpr uint32_t kSlotsPerWorker = 2;
// Slots of a job take no more than this between them, however tall its strips: each holds a
// strip's rows and room for its coded bytes at the coder's bound, as Group 4 and LZW can code a
// strip to more bytes than its rows. A job whose strips are too large for two slots codes alone.
constexpr uint64_t kPoolBytes = 64ull << 20;
// A page whose coding, judged from its first strip, takes less than this is coded sooner than
// workers are started.
constexpr uint64_t kMinParallelNs = 2'000'000;
#if VAVEVAR_TEST_HOOKS
// The tests' setting of the threshold and count of the pools, which jobs on any thread read or
// bump on their own; the pools' hand-off of strips is under each pool's mutex alone.
std::atomic<uint64_t> qwMinParallelNs{kMinParallelNs};
std::atomic<uint32_t> nPoolsStarted{0};
uint64_t MinParallelNs() { return qwMinParallelNs.load(); }
void CountPoolStarted() { ++nPoolsStarted; }
#else
constexpr uint64_t MinParallelNs() { return kMinParallelNs; }
void CountPoolStarted() {}
#endif

// One strip on its way: rows copied in, coded bytes out. A queued strip belongs to the workers
// until bCoded, which the pool's mutex guards; every other field, and the slot at any other
// time, belongs to the thread that passes the rows.
struct STRIPSLOT {
    std::unique_ptr<uint8_t[]> lpRows;
    std::unique_ptr<uint8_t[]> lpCoded;
    uint32_t dwRows = 0;
    uint32_t dwCoded = 0;
    bool bLast = false;  // the image's last strip, closed as the image
    bool bCoded = false; // since the strip was last queued
};

struct STRIPWORKER {
    WORKERTHREAD thread{};
    void *lpCoder = nullptr;
    STRIPPOOL *pPool = nullptr;
};

} // namespace

// Strip n lives in slot n % the slot count from being filled until it is written. The workers
// are stopped and joined before the slots and the mutex they use go.
struct STRIPPOOL {
    ~STRIPPOOL();

    const ENCODER *lpEncoder = nullptr;
    uint32_t dwRowBytes = 0;
    uint32_t dwCodedRoom = 0;
    std::unique_ptr<STRIPSLOT[]> aSlots;
    uint32_t nSlots = 0;
    std::unique_ptr<STRIPWORKER[]> aWorkers;
    uint32_t nWorkers = 0;
    std::mutex mtx;
    std::condition_variable cvQueued; // a strip was queued, or the pool stops
    std::condition_variable cvCoded;  // a strip was coded
    uint32_t nFilling = 0;            // the strip that takes the next row
    uint32_t nQueued = 0;             // strips handed to the workers
    uint32_t nTaken = 0;              // strips that workers took
    uint32_t nWritten = 0;            // strips written to the file
    bool bFilling = false;            // strip nFilling has rows; only the rows' thread reads it
    bool bStopping = false;
};

namespace {

STRIPSLOT &SlotOf(STRIPPOOL *pPool, uint32_t nStrip) { return pPool->aSlots[nStrip % pPool->nSlots]; }

// Codes one strip into its slot with the worker's own coder.
void CodeStrip(STRIPPOOL *pPool, void *lpCoder, STRIPSLOT &slot) {
    const ENCODER *e = pPool->lpEncoder;
    uint8_t *out = slot.lpCoded.get();
    const uint32_t room = pPool->dwCodedRoom;
    uint32_t done = e->OpenStrip(lpCoder, CODEROUT(out, room));
    for (uint32_t i = 0; i < slot.dwRows; ++i)
        done += e->EncodeRow(lpCoder, slot.lpRows.get() + size_t{i} * pPool->dwRowBytes,
                             CODEROUT(out + done, room - done));
    done += (slot.bLast ? e->CloseImage : e->CloseStrip)(lpCoder, CODEROUT(out + done, room - done));
    slot.dwCoded = done;
}

void RunWorker(void *lpWorker) {
    auto *w = static_cast<STRIPWORKER *>(lpWorker);
    STRIPPOOL *pPool = w->pPool;
    std::unique_lock<std::mutex> lock(pPool->mtx);
    for (;;) {
        pPool->cvQueued.wait(lock, [&] { return pPool->bStopping || pPool->nTaken < pPool->nQueued; });
        if (pPool->nTaken == pPool->nQueued)
            return;
        STRIPSLOT &slot = SlotOf(pPool, pPool->nTaken++);
        lock.unlock();
        CodeStrip(pPool, w->lpCoder, slot);
        lock.lock();
        slot.bCoded = true;
        pPool->cvCoded.notify_all();
    }
}

// The worker threads asked for: "AUTO" for the processors the process may use, else 1 to 64;
// anything else, or no option, 1.
uint32_t ChooseThreads(uint16_t hOptions) {
    char szValue[kOptionBufSize];
    if (!GetOption(hOptions, "TIFF_THREADS", szValue))
        return 1;
    if (std::strcmp(szValue, "AUTO") == 0)
        return ProcessorsAvailable() < kMaxThreads ? ProcessorsAvailable() : kMaxThreads;
    const int16_t n = DecimalToInt(szValue);
    return n >= 1 && static_cast<uint32_t>(n) <= kMaxThreads ? static_cast<uint32_t>(n) : 1;
}

bool AllocSlots(STRIPPOOL *pPool, uint32_t nRowsPerStrip) {
    pPool->aSlots.reset(new (std::nothrow) STRIPSLOT[pPool->nSlots]);
    if (pPool->aSlots == nullptr)
        return false;
    for (uint32_t i = 0; i < pPool->nSlots; ++i) {
        STRIPSLOT &slot = pPool->aSlots[i];
        slot.lpRows.reset(new (std::nothrow) uint8_t[size_t{nRowsPerStrip} * pPool->dwRowBytes]);
        slot.lpCoded.reset(new (std::nothrow) uint8_t[pPool->dwCodedRoom]);
        if (slot.lpRows == nullptr || slot.lpCoded == nullptr)
            return false;
    }
    return true;
}

// Starts up to nWanted workers, each with a coder; false when not even one starts.
bool StartWorkers(STRIPPOOL *pPool, const CODERSHAPE &shape, uint32_t nWanted) {
    pPool->aWorkers.reset(new (std::nothrow) STRIPWORKER[nWanted]);
    if (pPool->aWorkers == nullptr)
        return false;
    for (uint32_t i = 0; i < nWanted; ++i) {
        STRIPWORKER &w = pPool->aWorkers[i];
        w.pPool = pPool;
        w.lpCoder = pPool->lpEncoder->Open(shape);
        if (w.lpCoder == nullptr || !ThreadStart(&w.thread, RunWorker, &w)) {
            pPool->lpEncoder->Free(w.lpCoder);
            break;
        }
        ++pPool->nWorkers;
    }
    return pPool->nWorkers > 0;
}

void StopWorkers(STRIPPOOL *pPool) {
    {
        std::lock_guard<std::mutex> lock(pPool->mtx);
        pPool->bStopping = true;
    }
    pPool->cvQueued.notify_all();
    for (uint32_t i = 0; i < pPool->nWorkers; ++i) {
        ThreadJoin(&pPool->aWorkers[i].thread);
        pPool->lpEncoder->Free(pPool->aWorkers[i].lpCoder);
    }
    pPool->nWorkers = 0;
}

// Hands the strip being filled to the workers.
void QueueStrip(STRIPPOOL *pPool, bool bLast) {
    STRIPSLOT &slot = SlotOf(pPool, pPool->nFilling);
    {
        std::lock_guard<std::mutex> lock(pPool->mtx);
        slot.bLast = bLast;
        slot.bCoded = false;
        pPool->nQueued = ++pPool->nFilling;
    }
    pPool->bFilling = false;
    pPool->cvQueued.notify_one();
}

// Writes strips in order up to (not including) nUntil, waiting for each to be coded when bWait,
// else stopping at the first that is not coded yet.
bool WriteStrips(TIFFSTATE *state, uint32_t nUntil, bool bWait) {
    STRIPPOOL *pPool = state->lpPool;
    while (pPool->nWritten < nUntil) {
        STRIPSLOT &slot = SlotOf(pPool, pPool->nWritten);
        {
            std::unique_lock<std::mutex> lock(pPool->mtx);
            if (!bWait && !slot.bCoded)
                return true;
            pPool->cvCoded.wait(lock, [&] { return slot.bCoded; });
        }
        if (!PutStrip(state, slot.lpCoded.get(), slot.dwCoded))
            return false;
        slot.dwRows = 0;
        ++pPool->nWritten;
    }
    return true;
}

} // namespace

STRIPPOOL::~STRIPPOOL() { StopWorkers(this); }

void ChooseStripThreads(TIFFSTATE *state, uint16_t hOptions) {
    const bool bShared = state->wStripsPlanned >= 2 && state->wCompression != 1;
    state->wThreads = static_cast<uint16_t>(ChooseThreads(hOptions));
    state->bShareUndecided = bShared && state->wThreads > 1;
}

void NoteFirstStripTime(TIFFSTATE *state, uint64_t qwNs) { state->qwFirstStripNs += qwNs; }

bool ShareStrips(TIFFSTATE *state) {
    const uint32_t nThreads = state->wThreads;
    state->bShareUndecided = 0; // whatever comes of it
    const uint64_t qwProjectedNs = state->qwFirstStripNs / state->wRowsPerStrip *
                                   static_cast<uint32_t>(state->bmih.biHeight);
    if (qwProjectedNs < MinParallelNs())
        return false;
    std::unique_ptr<STRIPPOOL> pool(new (std::nothrow) STRIPPOOL);
    if (pool == nullptr)
        return false;
    pool->lpEncoder = state->lpEncoder;
    pool->dwRowBytes = state->wBytesPerRow;
    const uint64_t qwCodedRoom = (uint64_t{state->wRowsPerStrip} + 1) * state->dwRowRoom;
    const uint64_t qwSlotBytes = uint64_t{state->wRowsPerStrip} * state->wBytesPerRow + qwCodedRoom;
    const uint64_t nSlots = std::min<uint64_t>(uint64_t{nThreads} * kSlotsPerWorker, kPoolBytes / qwSlotBytes);
    if (nSlots < 2)
        return false;
    pool->dwCodedRoom = static_cast<uint32_t>(qwCodedRoom); // under half of kPoolBytes
    pool->nSlots = static_cast<uint32_t>(nSlots);
    if (!AllocSlots(pool.get(), state->wRowsPerStrip) ||
        !StartWorkers(pool.get(), CoderShape(state), std::max<uint32_t>(1, pool->nSlots / kSlotsPerWorker)))
        return false;
    // The strip that this job coded itself ends here; the pool's strips follow it.
    SetTagValue(state, TAG_STRIPBYTECOUNTS, OutEnd(&state->out) - state->qwStripStart);
    state->lpPool = pool.release();
    CountPoolStarted();
    return true;
}

#if VAVEVAR_TEST_HOOKS
void SetMinParallelNs(uint64_t qwNs) { qwMinParallelNs = qwNs; }
void ResetMinParallelNs() { qwMinParallelNs = kMinParallelNs; }
uint32_t CountStripPools() { return nPoolsStarted.load(); }
#endif

void CloseStripPool(TIFFSTATE *state) {
    delete state->lpPool;
    state->lpPool = nullptr;
}

bool TakeRowParallel(TIFFSTATE *state, const uint8_t *row) {
    STRIPPOOL *pPool = state->lpPool;
    STRIPSLOT *pSlot = &SlotOf(pPool, pPool->nFilling);
    // A full strip goes to the workers only once a row follows it: until then it may be the
    // image's last strip, which closes differently.
    if (pPool->bFilling && pSlot->dwRows == state->wRowsPerStrip) {
        QueueStrip(pPool, false);
        if (!WriteStrips(state, pPool->nQueued, false))
            return false;
        pSlot = &SlotOf(pPool, pPool->nFilling);
    }
    if (!pPool->bFilling) {
        // The slot may still hold an older strip: it is written first.
        if (pPool->nFilling >= pPool->nSlots &&
            !WriteStrips(state, pPool->nFilling - pPool->nSlots + 1, true))
            return false;
        pPool->bFilling = true;
    }
    std::memcpy(pSlot->lpRows.get() + size_t{pSlot->dwRows} * pPool->dwRowBytes, row,
                pPool->dwRowBytes);
    ++pSlot->dwRows;
    ++state->wRowsDone;
    return true;
}

bool FinishStripsParallel(TIFFSTATE *state) {
    STRIPPOOL *pPool = state->lpPool;
    if (pPool->bFilling)
        QueueStrip(pPool, true);
    return WriteStrips(state, pPool->nQueued, true) && FlushBuffer(state);
}
