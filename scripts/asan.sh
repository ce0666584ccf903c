#!/bin/sh
# Builds the project with the address and undefined behaviour sanitizers into
# build-asan/ (-DQUENDA_ASAN=ON: the process allocates through the
# sanitizer's allocator; the allocator's own tests are left out) and runs
# every test there: the launcher end to end (every run mode, the script shell
# over every service command, application files, every failure exit), the
# stress run of 1,000 bad starts, and every other test program. Any sanitizer
# report fails the test it happens in. Extra arguments go to ctest.
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build-asan}"
BUILD_DIR="$BUILD_DIR" scripts/build.sh -DQUENDA_ASAN=ON

# The settings reach every test program and the executables they start.
# - handle_segv, handle_sigbus, handle_sigfpe off: the crash sequence must end
#   the process by its signal, as it does in the product, not in a report;
# - allocator_may_return_null: a request too large fails with a null pointer
#   (and the infallible functions then report it), as with our allocator;
# - verify_asan_link_order off: one end-to-end case preloads a library of its
#   own ahead of the sanitizer's run-time;
# - the leak check at exit stops the process's threads through ptrace, which
#   the user-mode emulator does not offer (the check hangs there): it is off
#   where 32-bit programs run through the emulator, and on elsewhere, with
#   the suppressions of scripts/leak-suppressions.txt (memory the C library
#   keeps on purpose).
leaks=1
if grep -qsx enabled /proc/sys/fs/binfmt_misc/qemu-i386; then
    leaks=0
    echo "asan: leak checking off: 32-bit programs run through the user-mode emulator here"
fi
ASAN_OPTIONS="detect_leaks=$leaks:handle_segv=0:handle_sigbus=0:handle_sigfpe=0"
ASAN_OPTIONS="$ASAN_OPTIONS:allocator_may_return_null=1:verify_asan_link_order=0"
LSAN_OPTIONS="suppressions=$(pwd)/scripts/leak-suppressions.txt:print_suppressions=0"
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS
cd "$BUILD_DIR"
ctest --output-on-failure -j"$(nproc)" "$@"
