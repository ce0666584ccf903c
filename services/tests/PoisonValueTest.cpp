// The poison page: the preferred address when it is free or can never be
// mapped, a page elsewhere when something lives there, and the crash when no
// page can be had. Each case runs in a child, since every call reserves a
// page for good.
//
// This program defines madvise and munmap itself, so that one case can play
// a kernel that keeps the preferred address for itself (as a 32-bit kernel
// does with its top gigabyte); they pass every other call to the kernel.
#include <errno.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "failure/Assertions.h"
#include "services/PoisonValue.h"
#include "testsupport/ChildProcess.h"

using quenda::testing::ChildResult;
using quenda::testing::RunInChild;

namespace {

const uintptr_t kPreferredBase = 0xF0DEA000;

bool sPreferredOutsideUserSpace = false;  // madvise there fails as if unmapped
int sPreferredAdvice = -1;
uintptr_t sUnmapped = 0;
size_t sUnmappedSize = 0;

}  // namespace

extern "C" int madvise(void* aAddress, size_t aLength, int aAdvice) __THROW {
  if (sPreferredOutsideUserSpace && uintptr_t(aAddress) == kPreferredBase) {
    sPreferredAdvice = aAdvice;
    errno = ENOMEM;
    return -1;
  }
  return int(syscall(SYS_madvise, aAddress, aLength, aAdvice));
}

extern "C" int munmap(void* aAddress, size_t aLength) __THROW {
  sUnmapped = uintptr_t(aAddress);
  sUnmappedSize = aLength;
  return int(syscall(SYS_munmap, aAddress, aLength));
}

namespace {

// Occupies the preferred page with readable memory holding 42.
volatile char* TakePreferredPage() {
  void* taken = mmap(reinterpret_cast<void*>(kPreferredBase), 4096, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  if (taken == MAP_FAILED) _exit(9);
  *static_cast<volatile char*>(taken) = 42;
  return static_cast<volatile char*>(taken);
}

class PoisonValue : public ::testing::Test {
 protected:
  void SetUp() override {
    if (sysconf(_SC_PAGESIZE) != 4096) GTEST_SKIP() << "the cases assume 4096-byte pages";
  }
};

// Touching the poison value faults right there.
void ReadThroughPoison() {
  (void)*reinterpret_cast<volatile const char*>(gQuendaPoisonValue);
  _exit(3);
}

}  // namespace

TEST_F(PoisonValue, PreferredPageWhenFree) {
  ChildResult r = RunInChild([] {
    qndPoisonValueInit();
    if (gQuendaPoisonBase != kPreferredBase || gQuendaPoisonSize != 4096 ||
        gQuendaPoisonValue != 0xF0DEA7FF) {
      _exit(2);
    }
    ReadThroughPoison();
  });
  ASSERT_TRUE(r.faulted) << "exit code " << r.exitCode;
  EXPECT_EQ(r.faultAddress, 0xF0DEA7FFu);
}

TEST_F(PoisonValue, PageElsewhereWhenThePreferredOneIsTaken) {
  ChildResult r = RunInChild([] {
    volatile char* taken = TakePreferredPage();
    qndPoisonValueInit();
    if (gQuendaPoisonBase == kPreferredBase || gQuendaPoisonBase % 4096 != 0 ||
        gQuendaPoisonValue != gQuendaPoisonBase + 2047) {
      _exit(2);
    }
    if (*taken != 42) _exit(5);  // the occupant is left alone
    ReadThroughPoison();
  });
  ASSERT_TRUE(r.faulted) << "exit code " << r.exitCode;
  EXPECT_NE(r.faultAddress, kPreferredBase + 2047);
  EXPECT_EQ(r.faultAddress % 4096, 2047u);
}

TEST_F(PoisonValue, PreferredAddressWhenTheKernelWillNeverMapThere) {
  // mmap places the page elsewhere (here because the preferred page is taken,
  // there because it lies outside user space); madvise says nothing is mapped
  // at the preferred address: it can never hold memory, so it is the base,
  // and the page placed elsewhere is given back.
  ChildResult r = RunInChild([] {
    TakePreferredPage();
    sPreferredOutsideUserSpace = true;
    qndPoisonValueInit();
    sPreferredOutsideUserSpace = false;
    if (gQuendaPoisonBase != kPreferredBase || gQuendaPoisonValue != 0xF0DEA7FF) _exit(2);
    if (sPreferredAdvice != MADV_NORMAL) _exit(3);
    if (sUnmapped == 0 || sUnmapped == kPreferredBase || sUnmappedSize != 4096) _exit(4);
    // Given back indeed: a new page fits exactly there.
    void* again = mmap(reinterpret_cast<void*>(sUnmapped), 4096, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (again != reinterpret_cast<void*>(sUnmapped)) _exit(5);
    _exit(0);
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 0);
}

TEST_F(PoisonValue, CrashesWithTheReasonUnchangedWhenNoPageIsLeft) {
  ChildResult r = RunInChild([] {
    gQndCrashReason = "earlier reason";
    // Reserve every free page of the address space, largest pieces first.
    for (size_t size = size_t(1) << 30; size >= 4096; size /= 2) {
      while (mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0) !=
             MAP_FAILED) {
      }
    }
    qndPoisonValueInit();
    _exit(2);
  });
  EXPECT_TRUE(r.signaled);
  EXPECT_EQ(r.signal, SIGSEGV);
  ASSERT_TRUE(r.faulted) << "exit code " << r.exitCode;
  EXPECT_EQ(r.faultAddress, 0u);
  EXPECT_EQ(r.crashReason, "earlier reason");
}
