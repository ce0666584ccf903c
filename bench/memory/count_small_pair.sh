#!/bin/sh
# Instructions of one malloc(32) + free pair in our allocator, counted from
# the emulator's execution trace: qemu-i386 runs memory_small_pair one
# instruction per block (-singlestep) without chaining blocks (nochain), so
# every executed guest instruction leaves one "Trace" line. The lines of the
# main thread between the two marker calls, less those of the calling loop,
# divided by the number of pairs, give the figure (calls into libc, e.g.
# memset, included).
#
# Usage: bench/memory/count_small_pair.sh [BUILD_DIR] [PAIRS]
set -eu
cd "$(dirname "$0")/../.."
BUILD_DIR="${1:-build}"
PAIRS="${2:-1000}"
PROGRAM="$BUILD_DIR/bench/memory/memory_small_pair"
QEMU="$(command -v qemu-i386-static || command -v qemu-i386)"

symbol() { nm -S "$PROGRAM" | awk -v name="$1" '$NF == name { print $1, ($2 == "" ? 0 : $2) }'; }

for mode in "" --thread; do
  # shellcheck disable=SC2046
  set -- $(symbol small_pair_begin) $(symbol small_pair_end) $(symbol run_pairs)
  "$QEMU" -singlestep -d exec,nochain -D /dev/stderr "$PROGRAM" $mode "$PAIRS" 2>&1 >/dev/null |
    awk -v begin="$1" -v end="$3" -v loop="$5" -v loopsize="$6" -v pairs="$PAIRS" \
        -v label="${mode:-single thread}" '
      function hex(s,   i, v) {
        v = 0
        for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
        return v
      }
      BEGIN { b = hex(begin); e = hex(end); lo = hex(loop); hi = lo + hex(loopsize) }
      /^Trace/ {
        split($4, f, "/"); pc = hex(f[2]); cpu = $2
        if (!on && pc == b) { on = 1; main = cpu; next }
        if (!on || cpu != main) next
        if (pc == e) { on = 0; done = 1; next }
        if (pc >= lo && pc < hi) next
        n++
      }
      END {
        if (!done) { print "markers not found" > "/dev/stderr"; exit 1 }
        printf "%-14s %7.1f instructions per malloc(32) + free pair (%d pairs)\n", label, n / pairs, pairs
      }'
done
