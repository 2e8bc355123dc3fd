#!/usr/bin/env bash
# Builds the Release library and the benchmark, then runs it: the filter against libtiff on the
# same images, every output checked; then the Python package's writer against Pillow through
# the same library, and its batch on 4 worker processes against 1. Arguments go to the
# benchmark (--quick, --reps N, --dir D); --quick times the writer and the batch once.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh >/dev/null
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVAVEVAR_TESTS=OFF >/dev/null
cmake --build build-bench -j "$(nproc)" >/dev/null
build-bench/bench/vavevar_bench "$@"
runs=5
for arg in "$@"; do
    [ "$arg" = --quick ] && runs=1
done
VAVEVAR_LIBRARY=build-bench/libvavevar.so.2 /usr/bin/python3 bench/writer_pillow.py "$runs"
# vavevar.batch on a local cluster of 4 worker processes against 1.
VAVEVAR_LIBRARY=build-bench/libvavevar.so.2 /usr/bin/python3 bench/batch_dask.py "$((runs < 3 ? runs : 3))"
