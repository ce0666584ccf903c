#!/bin/sh
# Instructions of small allocations in our allocator, counted from the
# emulator's execution trace: qemu-i386 runs memory_small_pair one
# instruction per block (-singlestep) without chaining blocks (nochain), so
# every executed guest instruction leaves one "Trace" line. The lines of the
# main thread between the two marker calls, less those of the calling loop,
# divided by the number of operations, give the figure (calls into libc, e.g.
# memset, included). Three figures: a malloc(32) + free pair single-threaded
# and with a second thread alive (the lock taken), and one operation of the
# small-churn workload (a free and a malloc of 8 to 512 bytes among 10000
# live blocks) single-threaded.
#
# Usage: bench/memory/count_small_pair.sh [BUILD_DIR] [OPERATIONS]
set -eu
cd "$(dirname "$0")/../.."
BUILD_DIR="${1:-build}"
COUNT="${2:-1000}"
PROGRAM="$BUILD_DIR/bench/memory/memory_small_pair"
QEMU="$(command -v qemu-i386-static || command -v qemu-i386)"

symbol() { nm -S "$PROGRAM" | awk -v name="$1" '$NF == name { print $1, ($2 == "" ? 0 : $2) }'; }

count() {  # label, loop function, program options
  label="$1" loop="$2"
  shift 2
  # shellcheck disable=SC2046
  set -- $(symbol small_pair_begin) $(symbol small_pair_end) $(symbol "$loop") "$@"
  begin="$1" end="$3" lo="$5" size="$6"
  shift 6
  "$QEMU" -singlestep -d exec,nochain -D /dev/stderr "$PROGRAM" "$@" "$COUNT" 2>&1 >/dev/null |
    awk -v begin="$begin" -v end="$end" -v loop="$lo" -v loopsize="$size" -v ops="$COUNT" \
        -v label="$label" '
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
        printf "%s: %.1f instructions (%d operations)\n", label, n / ops, ops
      }'
}

count "malloc(32) + free pair, single thread" run_pairs
count "malloc(32) + free pair, --thread" run_pairs --thread
count "small churn operation, single thread" run_churn --churn
