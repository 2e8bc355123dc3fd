// The benchmark's clock, the median of its runs, the process's memory figures and the bars that
// every part that times a page's write holds it to.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

inline double Seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

inline double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// A figure from /proc/self/status, in kB.
inline long StatusKb(const char *lpszKey) {
    FILE *f = std::fopen("/proc/self/status", "r");
    char szLine[256];
    long nKb = -1;
    while (f != nullptr && std::fgets(szLine, sizeof szLine, f) != nullptr)
        if (std::strncmp(szLine, lpszKey, std::strlen(lpszKey)) == 0)
            nKb = std::atol(szLine + std::strlen(lpszKey));
    if (f != nullptr)
        std::fclose(f);
    return nKb;
}

constexpr double kPredictorSizeBar = 1.05; // predictor pages: our file's size over libtiff's
constexpr double kFloorBar = 0.8;          // uncompressed: over the plain write() floor
constexpr long kFlatMemoryKb = 1024;       // a taller page's job: peak growth over a short one's

// Whether a page's write meets its bar: uncompressed, against the write() floor (dFloor: the
// floor's time over ours); compressed, against libtiff (dRatio: libtiff's time over ours, at
// least dSpeedBar), and with the predictor, where both code the same differences, in size too
// (dSize: our file's bytes over libtiff's).
inline bool MeetsBar(bool bPlain, bool bPredictor, double dFloor, double dRatio, double dSize,
                     double dSpeedBar) {
    if (bPlain)
        return dFloor >= kFloorBar;
    return dRatio >= dSpeedBar && (!bPredictor || dSize <= kPredictorSizeBar);
}
