#!/usr/bin/env bash
# Builds everything and runs every test: the ordinary build, then the same tests under
# AddressSanitizer and UndefinedBehaviorSanitizer; and a quick run of the benchmark, which checks
# every file that it writes (its figures are not judged here).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)
for variant in release asan; do
    dir=build-test-$variant
    flags=()
    [ "$variant" = asan ] && flags+=(-DVAVEVAR_SANITIZE=ON -DVAVEVAR_BENCH=OFF)
    echo "== $variant build"
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${flags[@]}" >/dev/null
    cmake --build "$dir" -j "$jobs"
    echo "== $variant tests"
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600
done
echo "== quick benchmark"
build-test-release/bench/vavevar_bench --quick
