#!/bin/sh
# Builds the fuzz targets into build-fuzz/ (clang, libFuzzer, address and
# undefined behaviour sanitizers, 32-bit) and runs each for a bounded time,
# starting from its seed corpus in fuzz/corpus/TARGET/ plus whatever earlier
# runs here found (build-fuzz/corpus/TARGET/). Fails at the first target that
# crashes or breaks its property; the input that did it is kept as
# build-fuzz/crashes/TARGET-crash-HASH, and `build-fuzz/fuzz/TARGET FILE`
# runs it again.
#
#   scripts/fuzz.sh [SECONDS [TARGET...]]
#
# SECONDS per target (default 60); TARGETs by name (default: every target,
# as listed in build-fuzz/fuzz/targets).
set -eu
cd "$(dirname "$0")/.."
SECONDS_EACH="${1:-60}"
[ $# -gt 0 ] && shift
BUILD_DIR="${FUZZ_BUILD_DIR:-build-fuzz}"

cmake -S . -B "$BUILD_DIR" -DQUENDA_FUZZ=ON -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target fuzzers

TARGETS="${*:-$(cat "$BUILD_DIR/fuzz/targets")}"
mkdir -p "$BUILD_DIR/crashes"
for target in $TARGETS; do
    corpus="$BUILD_DIR/corpus/$target"
    log="$BUILD_DIR/$target.log"
    mkdir -p "$corpus"
    options=""
    if [ -f "fuzz/$target.options" ]; then options=$(cat "fuzz/$target.options"); fi
    echo "fuzz: $target for $SECONDS_EACH s"
    # shellcheck disable=SC2086  # the options are separate flags
    # The outer limit only guards against a run that never ends. The memory
    # watcher thread is off (-rss_limit_mb=0): under the user-mode emulator
    # it once died of a spurious arithmetic fault after millions of runs,
    # outside any code under test; the targets bound their own memory.
    if ! timeout --kill-after=30 $((SECONDS_EACH + 600)) \
            "$BUILD_DIR/fuzz/$target" -max_total_time="$SECONDS_EACH" -timeout=60 -rss_limit_mb=0 \
            -print_final_stats=1 -artifact_prefix="$BUILD_DIR/crashes/$target-" \
            $options "$corpus" "fuzz/corpus/$target" >"$log" 2>&1; then
        tail -n 40 "$log"
        echo "fuzz: $target FAILED (log: $log; inputs: $BUILD_DIR/crashes/$target-*)" >&2
        exit 1
    fi
    grep -E '^(Done|stat::number_of_executed_units|stat::new_units_added)' "$log" | sed 's/^/  /'
done
echo "fuzz: every target ran without a crash"
