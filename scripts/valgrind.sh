#!/bin/sh
# Runs the installed launcher end to end under valgrind's memcheck (built-in
# mode, the script shell over the exported services, an application file,
# and failures), and with --tests also every test program but the
# allocator's, from the Release build in build/ (built first). The
# executable's own allocator is replaced by memcheck's
# (--soname-synonyms=somalloc=NONE), so every block of the process is
# checked. Any memcheck error fails the run.
#
#   scripts/valgrind.sh [--tests]
#
# Where valgrind cannot run 32-bit x86 programs (on a kernel without 32-bit
# support they run through a user-mode emulator, and valgrind does not run
# under it), the script says so and ends successfully without checking.
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
VALGRIND="valgrind -q --error-exitcode=99 --soname-synonyms=somalloc=NONE"

scripts/build.sh >/dev/null

# Can valgrind run a 32-bit program at all here?
probe="$BUILD_DIR/valgrind-probe"
printf 'int main(void) { return 7; }\n' | gcc -m32 -x c - -o "$probe"
set +e
$VALGRIND "$probe" >"$probe.log" 2>&1
status=$?
set -e
if [ "$status" != 7 ]; then
    echo "valgrind: SKIPPED: valgrind cannot run 32-bit x86 programs on this machine" \
         "(a trivial one ended with status $status instead of 7:" \
         "$(grep -m1 -E 'impossible|valgrind:|error' "$probe.log" || head -n1 "$probe.log"))"
    exit 0
fi

failed=0
# check NAME EXPECTED-STATUS COMMAND...: runs COMMAND under memcheck.
check() {
    name=$1 expected=$2
    shift 2
    set +e
    $VALGRIND "$@" >"$work/out" 2>"$work/err"
    status=$?
    set -e
    if [ "$status" = "$expected" ]; then
        echo "valgrind: $name: clean"
    else
        echo "valgrind: $name: FAILED (status $status, expected $expected)"
        cat "$work/err"
        failed=1
    fi
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$BUILD_DIR/dist" "$work/tree"
tree="$work/tree"
printf '[App]\nVendor=Checks\nName=Checked App\nVersion=1\n' >"$tree/app.ini"

check "built-in mode" 0 "$tree/quenda" http://example.org/
check "script shell" 0 "$tree/quenda" -plxshell args help "sha1 abc" "hash abc" \
    "lz4 'hello hello hello'" cpu stack uptime
check "application file" 0 "$tree/quenda" -app "$tree/app.ini" -x
check "-app without a file" 255 "$tree/quenda" -app
check "unknown application file" 255 "$tree/quenda" -app "$tree/missing.ini"
mv "$tree/dependentlibs.list" "$tree/list"
check "no list file" 255 "$tree/quenda"
printf 'libbrel.so\nmissing.so\n' >"$tree/dependentlibs.list"
check "a library that fails to open" 255 "$tree/quenda"

if [ "${1:-}" = "--tests" ]; then
    # Every test program but the allocator's, which memcheck replaces.
    (cd "$BUILD_DIR" && ctest -N -V) | sed -n 's/^[0-9]*: Test command: //p' |
        grep -v -E '/(memory|alloc)[^/]*$' >"$work/tests"
    while read -r test; do
        check "$(basename "$test")" 0 "$test"
    done <"$work/tests"
fi

exit $failed
