#!/bin/sh
# Sets up, builds and runs every test: the Release build, then the same suite
# built with the undefined behaviour sanitizer (in build-ubsan/), then every
# test but the allocator's built with the address sanitizer on its own
# allocator (scripts/asan.sh, in build-asan/), then every fuzz target for a
# bounded time (QUENDA_FUZZ_SECONDS each, default 60). The launcher also runs
# under valgrind where valgrind can run 32-bit programs, and the Debian
# packages are built, checked, installed into /usr, started and removed again
# (installing needs root; scripts/package-test.sh).
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh

scripts/build.sh
(cd build && ctest --output-on-failure -j"$(nproc)")
scripts/valgrind.sh
scripts/package-test.sh

BUILD_DIR=build-ubsan scripts/build.sh -DQUENDA_UBSAN=ON
(cd build-ubsan && UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j"$(nproc)")

scripts/asan.sh

scripts/fuzz.sh "${QUENDA_FUZZ_SECONDS:-60}"
