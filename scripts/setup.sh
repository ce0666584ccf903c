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
  libintelrdfpmath-dev:i386
  clang-14 libclang-rt-14-dev
  valgrind libc6-dbg:i386
  lib32ubsan1
  qemu-user-static
  dpkg-dev file lintian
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
if ! /lib/ld-linux.so.2 --version >/dev/null 2>&1; then
    BINFMT=/proc/sys/fs/binfmt_misc
    if [ ! -e "$BINFMT/register" ]; then
        $SUDO mount -t binfmt_misc binfmt_misc "$BINFMT"
    fi
    if [ ! -e "$BINFMT/qemu-i386" ]; then
        printf '%s' ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386-static:F' \
            | $SUDO tee "$BINFMT/register" >/dev/null
    fi
    if ! /lib/ld-linux.so.2 --version >/dev/null 2>&1; then
        echo "setup: this machine cannot run 32-bit x86 programs" >&2
        exit 1
    fi
fi
