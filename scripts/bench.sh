#!/usr/bin/env bash
# Builds the Release library and the benchmark, then runs it: the filter against libtiff on the
# same images, every output checked. Arguments go to the benchmark (--quick, --reps N, --dir D).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh >/dev/null
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVAVEVAR_TESTS=OFF >/dev/null
cmake --build build-bench -j "$(nproc)" >/dev/null
exec build-bench/bench/vavevar_bench "$@"
