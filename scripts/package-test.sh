#!/bin/sh
# Tests the Debian packages: builds them (scripts/package.sh), checks them
# with lintian (no error, no warning but those README.md explains), installs
# them into this machine's /usr with dpkg -i, starts the installed program as
# a user does, by its bare name through PATH from another folder, and removes
# the packages again with dpkg -r, after which nothing of them may be left.
# With the debug package installed too, a crash of the installed program
# with crash reports on must be symbolized through /usr/lib/debug/.build-id,
# and gdb on the installed program and the crash's core file must list its
# threads and name the crashing function with its source line.
#
# Installing needs root (CI has it); elsewhere the packages are still built
# and checked, and the rest prints "package test: SKIPPED: ..." and succeeds.
#
# The packages go into the machine's own /usr, so two runs (from two work
# trees, say) must never overlap: each holds a machine-wide lock,
# flock(1) on /run/lock/quenda-package-test.lock, from before the install to
# after the removal. The packages are removed on every way out of the script,
# failures and interruptions included; should a run be killed outright, its
# marker (/var/tmp/quenda-package-test.installed) makes the next run remove
# what it left before it starts.
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
LOCK=/run/lock/quenda-package-test.lock
[ -d /run/lock ] || LOCK=/tmp/quenda-package-test.lock
MARKER=/var/tmp/quenda-package-test.installed
PACKAGES="quenda quenda-standin-engine quenda-dbgsym"
# lintian warnings that README.md explains, one line each.
EXPLAINED_WARNINGS="hardening-no-pie"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
name="package test"
. packaging/tests/checks.sh

# The packages, built from the Release tree.
if ! scripts/package.sh >"$work/package.log" 2>&1; then
    cat "$work/package.log"
    echo "package test: FAILED: the packages could not be built" >&2
    exit 1
fi
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD_DIR/CMakeCache.txt")
quenda_deb="$BUILD_DIR/packages/quenda_${version}_i386.deb"
engine_deb="$BUILD_DIR/packages/quenda-standin-engine_${version}_i386.deb"
dbgsym_deb="$BUILD_DIR/packages/quenda-dbgsym_${version}_i386.deb"
for deb in "$quenda_deb" "$engine_deb" "$dbgsym_deb"; do
    [ -f "$deb" ] || { fail "$deb was not built"; exit 1; }
    [ "$(dpkg-deb -f "$deb" Architecture)" = i386 ] || fail "$deb is not an i386 package"
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$deb is not version $version"
done
# Dependencies computed for i386: the i386 libraries' packages, never the
# 32-bit copies that amd64 multilib packages carry.
depends=$(dpkg-deb -f "$quenda_deb" Depends)
echo "$depends" | grep -q 'libc6 (>= ' || fail "quenda does not depend on libc6: '$depends'"
echo "$depends" | grep -q 'lib32' && fail "quenda depends on amd64 multilib packages: '$depends'"
depends=$(dpkg-deb -f "$engine_deb" Depends)
echo "$depends" | grep -q "^quenda (= $version), libc6 (>= " ||
    fail "quenda-standin-engine does not depend on quenda (= $version) and libc6: '$depends'"
[ "$(dpkg-deb -f "$dbgsym_deb" Depends)" = "quenda (= $version)" ] ||
    fail "quenda-dbgsym does not depend on quenda (= $version) alone"
# The debug package holds the executable's debug file, by its build-id.
dpkg-deb -x "$quenda_deb" "$work/unpacked"
build_id=$(readelf -n "$work/unpacked/usr/lib/quenda/quenda" | sed -n 's/.*Build ID: //p')
debug_file=./usr/lib/debug/.build-id/$(echo "$build_id" | cut -c1-2)/$(echo "$build_id" | cut -c3-).debug
dpkg-deb -c "$dbgsym_deb" | awk '{ print $6 }' | grep -qxF "$debug_file" ||
    fail "quenda-dbgsym does not hold $debug_file"

# lintian (it would rather not run as root, and says so on standard error).
if ! lintian --fail-on error,warning --suppress-tags "$EXPLAINED_WARNINGS" \
        "$quenda_deb" "$engine_deb" "$dbgsym_deb" >"$work/lintian" 2>"$work/lintian.err"; then
    cat "$work/lintian" "$work/lintian.err"
    fail "lintian found errors or unexplained warnings"
else
    echo "package test: lintian: no errors, no warnings but the explained ($EXPLAINED_WARNINGS)"
fi

if [ "$(id -u)" != 0 ]; then
    echo "package test: SKIPPED: installing the packages needs root (CI runs as root)"
    exit $failed
fi

known() {  # known PACKAGE: dpkg has PACKAGE installed, in part or in its configuration files.
    status=$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null || true)
    [ -n "$status" ] && [ "$status" != not-installed ]
}
remove_packages() {
    for package in quenda-dbgsym quenda-standin-engine quenda; do
        if known "$package"; then dpkg --purge "$package" >/dev/null || true; fi
    done
    if ! known quenda && ! known quenda-standin-engine && ! known quenda-dbgsym; then
        rm -f "$MARKER"
    fi
}
cleanup() {
    if [ -e "$MARKER" ]; then remove_packages; fi
    rm -rf "$work"
}

exec 9>"$LOCK"
if ! flock -n 9; then
    echo "package test: waiting for another run of the package test to finish"
    flock 9
fi
if [ -e "$MARKER" ]; then
    echo "package test: removing the packages an interrupted run left installed"
    remove_packages
fi
for package in $PACKAGES; do
    if known "$package"; then
        echo "package test: SKIPPED: $package is installed on this machine (not by this test); purge it to run the test"
        exit $failed
    fi
done

# From here on the packages are removed on every way out. (Not before: the
# marker may still be another run's until the lock is held.)
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
touch "$MARKER"
if ! dpkg -i "$quenda_deb" "$engine_deb" "$dbgsym_deb" >"$work/dpkg.log" 2>&1; then
    cat "$work/dpkg.log"
    fail "dpkg -i failed"
    exit 1
fi

expect_started_through_path /usr/bin
expect_line "Stand-in engine: the launcher handed over"
grep -q "^  application        .* $version, by " "$work/out" ||
    fail "the installed program does not report version $version"
expect_shell_through_path /usr/bin

# A crash with reports on, symbolized from the installed debug package alone.
# (Run in a subshell that waits for it, so that the shell's notice of the
# signal goes to the captured standard error.)
mkdir "$work/reports"
(cd "$work/elsewhere" && if QUENDA_CRASH_REPORTS="$work/reports" PATH=/usr/bin:/bin \
    quenda -plxshell "crash abort"; then echo 0; else echo $?; fi >"$work/status") >"$work/out" 2>"$work/err"
[ "$(cat "$work/status")" = 139 ] || fail "crash abort ended with status $(cat "$work/status"), not 139"
set -- "$work"/reports/quenda-crash-*.txt
if [ $# != 1 ] || [ ! -f "$1" ]; then
    fail "the crash left no single report: $*"
elif ! scripts/symbolize-crash.sh --no-build-tree "$1" >"$work/symbolized" ||
        ! grep -q "^#1 .* abort at .*failure/Assertions.cpp:[0-9]" "$work/symbolized"; then
    fail "the installed program's crash was not symbolized through /usr/lib/debug:"
    sed 's/^/  /' "$work/symbolized"
fi
core=${1%.txt}.core
if [ ! -f "$core" ]; then
    fail "the crash left no core file beside its report"
elif ! gdb -batch -nx -ex "info threads" -ex "thread apply all bt" /usr/bin/quenda "$core" \
        >"$work/gdb" 2>&1 ||
        ! grep -q "^\* 1 .*LWP [0-9]" "$work/gdb" ||
        ! grep -q "^#[01] .*qndalloc_abort.* at .*failure/Assertions.cpp:[0-9]" "$work/gdb"; then
    fail "gdb did not show the installed program's crash from its core through /usr/lib/debug:"
    sed 's/^/  /' "$work/gdb"
fi

# Removal leaves nothing: every file and link of the packages is gone, and
# so is every folder that no other package still owns.
dpkg-deb -c "$quenda_deb" >"$work/contents"
dpkg-deb -c "$engine_deb" >>"$work/contents"
dpkg-deb -c "$dbgsym_deb" >>"$work/contents"
if ! dpkg -r quenda-dbgsym quenda-standin-engine quenda >"$work/dpkg.log" 2>&1; then
    cat "$work/dpkg.log"
    fail "dpkg -r failed"
fi
for package in $PACKAGES; do
    known "$package" && fail "$package is still known to dpkg after dpkg -r"
    for list in "/var/lib/dpkg/info/$package.list" "/var/lib/dpkg/info/$package:i386.list"; do
        [ -e "$list" ] && fail "dpkg still lists files of $package ($list)"
    done
done
awk '{ print $6 }' "$work/contents" | sed 's|^\./|/|; s|/$||' | while read -r path; do
    [ -e "$path" ] || [ -L "$path" ] || continue
    if [ -d "$path" ] && [ ! -L "$path" ] && dpkg -S "$path" >/dev/null 2>&1; then continue; fi
    echo "$name: FAILED: $path is left after dpkg -r"
    echo left >"$work/left"
done
[ -e "$work/left" ] && failed=1

[ "$failed" = 0 ] && echo "package test: installed, started through /usr/bin by PATH, a crash symbolized through /usr/lib/debug and its core opened in gdb, removed cleanly"
exit $failed
