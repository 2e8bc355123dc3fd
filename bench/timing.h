// The benchmark's clock and the median of its runs, shared by every part that times.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

inline double Seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

inline double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}
