#!/usr/bin/env bash
# Builds everything and runs every test: the ordinary build, then the same tests under
# AddressSanitizer and UndefinedBehaviorSanitizer; the thread test under ThreadSanitizer; a quick
# run of the benchmark, which checks every file that it writes (its figures are not judged here);
# a smoke run of a subset under valgrind's memcheck (leaks included); and each libFuzzer program
# for a bounded time. It ends with the figures that the tests measured (those of the README's
# Reliability section), one line per stage and a total, "N passed, M failed".
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)
logs=$(mktemp -d)
figures=$logs/figures

# The summary: a line per stage that ran, the stage under way counted as failed when the script
# stops on an error, and the total.
stages=() total_passed=0 total_failed=0 current=""
note() { # stage passed failed
    stages+=("$1: $2 passed, $3 failed")
    total_passed=$((total_passed + $2))
    total_failed=$((total_failed + $3))
    current=""
}
summary() {
    local rc=$?
    [ -n "$current" ] && note "$current" 0 1
    if [ -s "$figures" ]; then
        echo "== figures"
        sort "$figures"
    fi
    echo "== summary"
    for line in "${stages[@]}"; do echo "$line"; done
    echo "$total_passed passed, $total_failed failed"
    rm -rf "$logs"
    exit $rc
}
trap summary EXIT
# Counts of a GoogleTest program's output: "[  PASSED  ] N tests" and "[  FAILED  ] N tests".
gtest_counts() {
    local passed failed
    passed=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\..*/\1/p' "$1" | tail -1)
    failed=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) tests\?, listed below.*/\1/p' "$1" | tail -1)
    echo "${passed:-0} ${failed:-0}"
}
for variant in release asan; do
    dir=build-test-$variant
    flags=()
    [ "$variant" = asan ] && flags+=(-DVAVEVAR_SANITIZE=ON -DVAVEVAR_BENCH=OFF)
    echo "== $variant build"
    current="$variant build"
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${flags[@]}" >/dev/null
    cmake --build "$dir" -j "$jobs"
    echo "== $variant tests"
    current="$variant tests"
    # The release run's figures are the ones reported; the sanitizer run repeats them.
    [ "$variant" = release ] && export VAVEVAR_FIGURES=$figures || unset VAVEVAR_FIGURES
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600 | tee "$logs/ctest"
    read -r failed all < <(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\1 \2/p' "$logs/ctest")
    note "$variant tests" $((all - failed)) "$failed"
done

# The thread test alone under ThreadSanitizer: any report of a race ends the run with an error.
dir=build-test-tsan
echo "== tsan build"
current="tsan build"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVAVEVAR_TSAN=ON -DVAVEVAR_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$jobs" --target vavevar_thread_tests
echo "== tsan tests"
current="tsan tests"
TSAN_OPTIONS=halt_on_error=1 "$dir/tests/vavevar_thread_tests" --gtest_brief=1 | tee "$logs/tsan"
note "tsan tests" $(gtest_counts "$logs/tsan")

echo "== quick benchmark"
current="quick benchmark (cases whose files decode right)"
build-test-release/bench/vavevar_bench --quick | tee "$logs/bench"
note "$current" "$(sed -n 's/^\([0-9]*\) cases,.*/\1/p' "$logs/bench")" 0

echo "== valgrind memcheck smoke run"
valgrind_tests='Job.*:Faults.*:*OptBlk*:Directory.*:*RoundTrip*:Reliability/Corpus.*'
valgrind_tests+=':Reliability.HandlesThatAreNoJobAreRefused:Reliability.RowsAreReadOnlyWhereTheHostDescribedThem'
valgrind_tests+=':Reliability.HeadersAtTheLimitsNeverOverflow'
current="valgrind memcheck"
valgrind -q --error-exitcode=99 --suppressions=scripts/valgrind.supp --leak-check=full --errors-for-leak-kinds=definite,indirect \
    --show-leak-kinds=definite,indirect \
    build-test-release/tests/vavevar_tests --gtest_filter="$valgrind_tests" --gtest_brief=1 | tee "$logs/valgrind"
note "valgrind memcheck" $(gtest_counts "$logs/valgrind")

echo "== fuzz build"
current="fuzz build"
dir=build-test-fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVAVEVAR_FUZZ=ON -DVAVEVAR_SANITIZE=ON -DVAVEVAR_TESTS=OFF -DVAVEVAR_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$jobs" --target fuzz_append fuzz_encode fuzz_optblk fuzz_codec fuzz_host_input
seconds=${VAVEVAR_FUZZ_SECONDS:-45}
for target in append encode optblk codec host_input; do
    echo "== fuzz $target for ${seconds}s"
    current="fuzz $target (runs without a crash)"
    work=$(mktemp -d)
    # New inputs go to the scratch directory; the kept corpus is only read. A crash leaves its
    # input in fuzz-crashes/, to be added to fuzz/corpus/$target once understood.
    mkdir -p fuzz-crashes
    if ! "$dir/fuzz/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 \
            -artifact_prefix=fuzz-crashes/"$target"- "$work" "fuzz/corpus/$target" 2>"$work.log"; then
        tail -40 "$work.log"
        exit 1
    fi
    grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$work.log" || true
    units=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work.log")
    echo "fuzz $target: ${units:-0} inputs in ${seconds} s, no crash" >> "$figures"
    rm -rf "$work" "$work.log"
    note "$current" 1 0
done
