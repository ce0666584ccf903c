#!/bin/sh
# Installs the build tree with `cmake --install` into a temporary prefix and
# checks the layout a distribution ships (PREFIX/lib/quenda/ with a relative
# link PREFIX/bin/quenda) and that the program, started by its bare name
# through PATH from another folder, finds the engine in PREFIX/lib/quenda/.
# Then installs the executable's component alone: without the engine's
# component the program must say that the engine is missing.
#
#   install_test.sh CMAKE BUILD_DIR
set -eu
CMAKE=$1 BUILD_DIR=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
name=install
. "$(dirname "$0")/checks.sh"

prefix="$work/prefix"
"$CMAKE" --install "$BUILD_DIR" --prefix "$prefix" >/dev/null

for file in lib/quenda/quenda lib/quenda/libbrel.so lib/quenda/dependentlibs.list \
            share/man/man1/quenda.1.gz share/doc/quenda/copyright share/doc/quenda/changelog.gz \
            share/doc/quenda-standin-engine/README.md; do
    [ -f "$prefix/$file" ] || fail "$file not installed"
done
[ -d "$prefix/lib/quenda/browser" ] || fail "lib/quenda/browser/ not installed"
[ -x "$prefix/lib/quenda/quenda" ] || fail "lib/quenda/quenda is not executable"
# The executable's debug file, by its build-id.
build_id=$(readelf -n "$prefix/lib/quenda/quenda" | sed -n 's/.*Build ID: //p')
debug_file=lib/debug/.build-id/$(echo "$build_id" | cut -c1-2)/$(echo "$build_id" | cut -c3-).debug
[ -n "$build_id" ] && [ -f "$prefix/$debug_file" ] || fail "$debug_file not installed"
gzip -t "$prefix/share/man/man1/quenda.1.gz" "$prefix/share/doc/quenda/changelog.gz" ||
    fail "a compressed document is damaged"

# Started by its bare name, found through PATH, from another folder.
expect_started_through_path "$prefix/bin"
expect_shell_through_path "$prefix/bin"

# The executable's component alone: no engine beside it.
alone="$work/alone"
"$CMAKE" --install "$BUILD_DIR" --prefix "$alone" --component quenda >/dev/null
for file in lib/quenda/libbrel.so lib/quenda/dependentlibs.list lib/quenda/browser; do
    [ ! -e "$alone/$file" ] || fail "$file installed with the executable's component"
done
expect_status 255 env PATH="$alone/bin:/usr/bin:/bin" quenda
[ "$(cat "$work/err")" = "Could not find the Quenda runtime." ] ||
    fail "without an engine: '$(cat "$work/err")', not \"Could not find the Quenda runtime.\""

[ "$failed" = 0 ] && echo "$name: layout and installed starts as expected"
exit $failed
