#!/bin/bash
# Builds the fuzz targets into build-fuzz/ (clang, libFuzzer, address and
# undefined behaviour sanitizers, 32-bit) and runs each for a bounded time,
# starting from its seed corpus in fuzz/corpus/TARGET/ plus whatever earlier
# runs here found (build-fuzz/corpus/TARGET/), then prints a table of what
# each run did.
#
#   scripts/fuzz.sh [--jobs N] [SECONDS [TARGET...]]
#
# SECONDS per target (default 60); TARGETs by name (default: every target,
# as listed in build-fuzz/fuzz/targets); N targets at a time (default 1).
#
# When a run stops early, the input it saved is replayed. A stop that the
# replay reproduces, or whose report shows a frame of the project's code, or
# that ran out of the memory limit, is a finding: the input is kept as
# build-fuzz/crashes/TARGET-KIND-HASH (`build-fuzz/fuzz/TARGET FILE` runs it
# again), no further target is started and the script fails. Any other stop
# lies wholly in libFuzzer, the sanitizers or the system under them: the
# user-mode emulator loses the x87 registers of a thread a signal interrupts,
# and libFuzzer's own mutation code (x87, unlike ours) then divides by zero
# when its timeout alarm lands there. Such a stop is counted as an
# environment fault, its input set aside in build-fuzz/env-faults/, and the
# run resumes for the rest of its time from the corpus it has.
set -eu
cd "$(dirname "$0")/.."
JOBS=1
if [ "${1:-}" = --jobs ]; then JOBS="$2"; shift 2; fi
SECONDS_EACH="${1:-60}"
[ $# -gt 0 ] && shift
BUILD_DIR="${FUZZ_BUILD_DIR:-build-fuzz}"
ROOT="$PWD"

# libFuzzer's memory watcher: a target's resident size levels off within
# minutes at 60-100 MB (fuzz/SanitizerOptions.cpp bounds what the sanitizer
# keeps), so a run that passes this limit is leaking. The sanitizer's
# allocator runs out of address space near 350 MB.
RSS_LIMIT_MB=256

cmake -S . -B "$BUILD_DIR" -DQUENDA_FUZZ=ON -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target fuzzers

TARGETS="${*:-$(cat "$BUILD_DIR/fuzz/targets")}"
mkdir -p "$BUILD_DIR/crashes" "$BUILD_DIR/env-faults" "$BUILD_DIR/runs"

# The resident size of a running process in MB.
rss_mb() { awk '/^VmRSS:/ { print int($2 / 1024) }' "/proc/$1/status" 2>/dev/null || true; }

# A frame or a sanitizer's error line that names a source file and line of
# the project (frames without debugging information name the executable).
names_our_code() {
    grep -E '^ *#[0-9]+ 0x|runtime error:' "$1" | grep -qE "(^| )$ROOT/[^ (]+:[0-9]+"
}

# replay TARGET FILE OPTIONS: runs the target on one input, with the whole
# stack of every block a report names (the runs keep two frames of it).
replay() {
    # shellcheck disable=SC2086  # the options are separate flags
    ASAN_OPTIONS="malloc_context_size=30${ASAN_OPTIONS:+:$ASAN_OPTIONS}" \
        timeout 600 "$BUILD_DIR/fuzz/$1" -timeout=60 $3 "$2"
}

# Sets oom, in run_target, to the seconds into the run when libFuzzer first
# reported passing its memory limit.
note_oom() {
    if [ -z "$oom" ] && grep -q 'ERROR: libFuzzer: out-of-memory' "$attempt"; then
        oom=$(($(date +%s) - start))
    fi
}

# run_target TARGET: fuzzes TARGET for SECONDS_EACH, resuming after
# environment faults, and writes the run's figures to runs/TARGET.row:
#   executions seconds coverage corpus rss-start rss-mid rss-end faults findings
# The log of every attempt goes to TARGET.log, the resident size every ten
# seconds to runs/TARGET.rss.
run_target() {
    local target=$1 corpus="$BUILD_DIR/corpus/$1" log="$BUILD_DIR/$1.log"
    local stops="$BUILD_DIR/runs/$1.stops" attempt="$BUILD_DIR/runs/$1.attempt"
    local rss="$BUILD_DIR/runs/$1.rss" options="" start end now pid rc ticks oom overrun
    local executions=0 faults=0 findings=0 kind artifact saved
    if [ -f "fuzz/$target.options" ]; then options=$(cat "fuzz/$target.options"); fi
    mkdir -p "$corpus"
    : >"$log"
    : >"$rss"
    echo "fuzz: $target for $SECONDS_EACH s"
    start=$(date +%s)
    end=$((start + SECONDS_EACH))
    while now=$(date +%s); [ "$now" -lt "$end" ]; do
        rm -rf "$stops" "$attempt.replay"
        mkdir -p "$stops"
        # shellcheck disable=SC2086  # the options are separate flags
        "$BUILD_DIR/fuzz/$target" -max_total_time=$((end - now)) -timeout=60 \
            -rss_limit_mb="$RSS_LIMIT_MB" -print_final_stats=1 -artifact_prefix="$stops/" \
            $options "$corpus" "fuzz/corpus/$target" >"$attempt" 2>&1 &
        pid=$!
        # Samples the resident size every ten seconds. After libFuzzer's
        # out-of-memory message the sanitizer's memory profile stops the
        # process's threads through ptrace, which hangs under the emulator
        # while the fuzzing goes on, so the process is ended here; the other
        # kill only guards against a run that never ends.
        ticks=0
        oom=""
        overrun=""
        while kill -0 "$pid" 2>/dev/null; do
            sleep 1
            ticks=$((ticks + 1))
            [ $((ticks % 10)) -eq 0 ] || continue
            echo "$(($(date +%s) - start)) $(rss_mb "$pid")" >>"$rss"
            if [ "$(date +%s)" -gt $((end + 600)) ]; then overrun=yes; fi
            if [ -n "$oom$overrun" ]; then kill "$pid" 2>/dev/null || true; fi
            note_oom
        done
        rc=0
        wait "$pid" || rc=$?
        cat "$attempt" >>"$log"
        executions=$((executions + $(awk '
            /^#[0-9]+/ { n = substr($1, 2) }
            /^stat::number_of_executed_units:/ { n = $2 }
            END { print n + 0 }' "$attempt")))
        note_oom
        [ "$rc" -eq 0 ] && [ -z "$oom$overrun" ] && break

        artifact=$(find "$stops" -type f | head -n 1)
        if [ -n "$oom" ]; then
            kind="passed the memory limit of $RSS_LIMIT_MB MB after $oom s"
        elif [ -n "$overrun" ]; then
            kind="still running 600 s after its time"
        elif [ -z "$artifact" ]; then
            kind="stopped (status $rc) without saving an input"
        elif ! replay "$target" "$artifact" "$options" >"$attempt.replay" 2>&1; then
            kind="reproduced by its input"
            { echo "fuzz: the input replayed:"; cat "$attempt.replay"; } >>"$attempt"
            cat "$attempt.replay" >>"$log"
        elif names_our_code "$attempt"; then
            kind="not reproduced, but in the project's code"
        elif ! grep -qE '^ *#[0-9]+ 0x' "$attempt"; then
            kind="not reproduced, and left no stack"
        else
            faults=$((faults + 1))
            saved="$BUILD_DIR/env-faults/$target-$(date +%s)-$(basename "$artifact")"
            mv "$artifact" "$saved"
            echo "fuzz: $target: environment fault after $(($(date +%s) - start)) s," \
                "$(grep -m 1 -E 'ERROR|CHECK failed' "$attempt" | sed 's/^==[0-9]*== *//'):" \
                "not reproduced, resumed (input: $saved)"
            continue
        fi
        findings=1
        # The reports, the replay's last; the whole log if there is none.
        sed -n '/ERROR:\|runtime error:\|CHECK failed/,/^SUMMARY/p' "$attempt" | tail -n 60
        grep -qE 'ERROR:|runtime error:|CHECK failed' "$attempt" || tail -n 40 "$attempt"
        saved="none saved"
        if [ -n "$artifact" ]; then
            saved="$BUILD_DIR/crashes/$target-$(basename "$artifact")"
            mv "$artifact" "$saved"
        fi
        echo "fuzz: $target FAILED: $kind (log: $log; input: $saved)" >&2
        break
    done
    # Resident size: when the corpus was loaded, and the samples nearest
    # the middle and the end of the run.
    awk -v executions="$executions" -v seconds=$(($(date +%s) - start)) \
        -v faults="$faults" -v findings="$findings" -v rssfile="$rss" '
        /^#[0-9]+.*INITED/ && first == "" { for (i = 1; i < NF; i++) if ($i == "rss:") first = $(i + 1) + 0 }
        / cov: / { for (i = 1; i < NF; i++) { if ($i == "cov:") cov = $(i + 1); if ($i == "corp:") corp = $(i + 1) } }
        END {
            while ((getline line < rssfile) > 0) {
                split(line, s, " ")
                if (s[2] == "") continue
                if (s[1] <= seconds / 2) mid = s[2]
                last = s[2]
            }
            sub(/\/.*/, "", corp)
            print executions, seconds, cov + 0, corp + 0, first + 0, mid == "" ? "-" : mid,
                last == "" ? "-" : last, faults, findings
        }' "$log" >"$BUILD_DIR/runs/$target.row"
}

# Starts the targets, at most JOBS at a time, and none after a finding.
found() { cat "$BUILD_DIR"/runs/*.row 2>/dev/null | awk '$9 > 0 { f = 1 } END { exit !f }'; }
rm -f "$BUILD_DIR"/runs/*.row
STARTED=""
for target in $TARGETS; do
    while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do wait -n || true; done
    found && break
    run_target "$target" &
    STARTED="$STARTED $target"
done
wait

echo
printf '%-26s %12s %8s %6s %7s %18s %7s %9s\n' target executions exec/s cov corpus \
    "rss MB start/mid/end" faults findings
broken=0
for target in $STARTED; do
    if [ ! -f "$BUILD_DIR/runs/$target.row" ]; then
        echo "$target: the script's run of it broke off (log: $BUILD_DIR/$target.log)"
        broken=1
        continue
    fi
    read -r executions seconds cov corp first mid last faults findings <"$BUILD_DIR/runs/$target.row"
    printf '%-26s %12s %8s %6s %7s %18s %7s %9s\n' "$target" "$executions" \
        $((executions / (seconds > 0 ? seconds : 1))) "$cov" "$corp" "$first/$mid/$last" "$faults" "$findings"
done
if found || [ "$broken" -ne 0 ]; then
    echo "fuzz: FAILED (inputs: $BUILD_DIR/crashes/)" >&2
    exit 1
fi
echo "fuzz: every target ran without a finding"
