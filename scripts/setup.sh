#!/bin/sh
# Installs everything the build and the tests need, from Debian's packages.
# Idempotent: packages already present are not asked for again, so a second
# run does no network work at all.
set -eu

# Every 32-bit package the project builds against, links with or compares
# itself to (benchmarks and fuzzers included), and the tools that build and
# check its Debian packages. Add new needs here.
PACKAGES="
  cmake make g++-multilib gcc-multilib binutils python3
  googletest
  liblz4-dev:i386
  libdouble-conversion-dev:i386
  libssl-dev:i386
  libmimalloc-dev:i386
  libgoogle-perftools-dev:i386
  libsqlite3-dev:i386 liblua5.4-dev:i386
  google-perftools graphviz
  libintelrdfpmath-dev:i386
  clang-14 libclang-rt-14-dev
  valgrind libc6-dbg:i386
  lib32ubsan1 lib32asan8
  qemu-user-static
  dpkg-dev file lintian
  gdb elfutils
"

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
    NEED_UPDATE=1
fi

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ -n "$missing" ]; then
    echo "setup: installing$missing"
    $SUDO apt-get update -q
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q $missing
elif [ "${NEED_UPDATE:-0}" = 1 ]; then
    $SUDO apt-get update -q
fi

# Running 32-bit programs. Where the kernel runs them itself nothing is done;
# where its 32-bit support is switched off, the kernel hands them to the
# user-mode emulator through binfmt_misc, so that build/dist/quenda, the tests
# and every program they start run as on a 32-bit capable machine.
#
# The registration keeps argv[0]: with the flag P the kernel passes the
# emulator the file's path and then the argv[0] the caller chose, and
# Debian's emulator takes that layout when its own name ends in "-binfmt-P"
# (the link below, as Debian's packages make for other targets). Without it
# every program would see the file's full path as argv[0], and the launcher,
# which looks for itself from argv[0] and through PATH, would not search as it
# does where users start it. O hands the emulator the opened file, F opens
# the emulator once, at registration. An older entry without P is replaced:
# removed and registered anew in one step, so that a 32-bit program started
# elsewhere in between is refused only for that moment. A machine that runs
# 32-bit programs itself, with no entry, is left alone.
BINFMT=/proc/sys/fs/binfmt_misc
ENTRY="$BINFMT/qemu-i386"
INTERPRETER=/usr/libexec/qemu-binfmt/i386-binfmt-P
if [ -e "$ENTRY" ] || ! /lib/ld-linux.so.2 --version >/dev/null 2>&1; then
    if [ ! -e "$BINFMT/register" ]; then
        $SUDO mount -t binfmt_misc binfmt_misc "$BINFMT"
    fi
    if [ "$(readlink "$INTERPRETER" || true)" != ../../bin/qemu-i386-static ]; then
        $SUDO mkdir -p "$(dirname "$INTERPRETER")"
        $SUDO ln -sfn ../../bin/qemu-i386-static "$INTERPRETER"
    fi
    if ! grep -qx "interpreter $INTERPRETER" "$ENTRY" 2>/dev/null ||
       ! grep -qx 'flags: .*P.*' "$ENTRY"; then
        echo "setup: registering $INTERPRETER for 32-bit x86 programs (flags OPF)"
        RULE=':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:'"$INTERPRETER"':OPF'
        $SUDO sh -c 'if [ -e "$1" ]; then echo -1 >"$1"; fi; printf "%s" "$2" >"$3"' \
            register "$ENTRY" "$RULE" "$BINFMT/register"
    fi
    if ! /lib/ld-linux.so.2 --version >/dev/null 2>&1; then
        echo "setup: this machine cannot run 32-bit x86 programs" >&2
        exit 1
    fi
fi
