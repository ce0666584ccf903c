#!/bin/sh
# Builds the Debian packages quenda, quenda-standin-engine and quenda-dbgsym (i386) from the
# Release build in build/ (set up and built first) into build/packages/, and
# prints their paths. Install them with
#
#   sudo dpkg -i build/packages/*.deb
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
scripts/setup.sh
scripts/build.sh
rm -f "$BUILD_DIR"/packages/*.deb
cpack --config "$BUILD_DIR/CPackConfig.cmake" >"$BUILD_DIR/cpack.log" 2>&1 ||
    { cat "$BUILD_DIR/cpack.log" >&2; exit 1; }
ls "$PWD/$BUILD_DIR"/packages/*.deb
