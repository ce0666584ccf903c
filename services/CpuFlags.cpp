// CPU feature flags: the CPUID/XGETBV probes and the static initialiser that
// sets the exported flags before any other initialiser of the executable.
#include "services/CpuFlags.h"

#include <cpuid.h>
#include <time.h>

#include "startup/InitOrder.h"
#include "time/TimeStamp.h"

namespace quenda {

namespace sse_private {
bool sse3_enabled = false;
bool ssse3_enabled = false;
bool sse4a_enabled = false;
bool sse4_1_enabled = false;
bool sse4_2_enabled = false;
bool avx_enabled = false;
bool avx2_enabled = false;
}  // namespace sse_private

namespace cpu_internal {

FlagInitRecord sFlagInitRecord = {false, false, 0};
bool sha_extensions_enabled = false;

namespace {

const uint32_t kEflagsId = 1u << 21;

// CPUID exists when the ID flag of EFLAGS can be flipped. EFLAGS is restored
// afterwards.
bool HasCpuidInstruction() {
  uint32_t original, changed;
  __asm__ volatile(
      "pushfl\n\t"
      "pushfl\n\t"
      "popl %0\n\t"
      "movl %0, %1\n\t"
      "xorl %2, %1\n\t"
      "pushl %1\n\t"
      "popfl\n\t"
      "pushfl\n\t"
      "popl %1\n\t"
      "popfl"
      : "=&r"(original), "=&r"(changed)
      : "i"(kEflagsId)
      : "cc");
  return ((original ^ changed) & kEflagsId) != 0;
}

// XCR0 bits 1 and 2: the system saves XMM and YMM state on context switches.
bool SystemSavesYmmState() {
  uint32_t low, high;
  __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (low & 0x6) == 0x6;
}

}  // namespace

bool HasCpuidBits(uint32_t aLeaf, CpuidRegister aRegister, uint32_t aBits) {
  if (!HasCpuidInstruction()) return false;
  uint32_t regs[4];  // EAX, EBX, ECX, EDX
  uint32_t range = aLeaf & 0x80000000u;
  __cpuid(range, regs[0], regs[1], regs[2], regs[3]);
  if (aLeaf > regs[0]) return false;
  __cpuid_count(aLeaf, 0, regs[0], regs[1], regs[2], regs[3]);
  return (regs[int(aRegister)] & aBits) == aBits;
}

}  // namespace cpu_internal

namespace {

uint64_t ClockNow() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

}  // namespace
}  // namespace quenda

// The first of the executable's own static initialisers (see InitOrder.h).
__attribute__((constructor(QND_INIT_PRIORITY_CPU_FLAGS))) static void InitCpuFlags() {
  using namespace quenda::sse_private;
  using quenda::cpu_internal::CpuidRegister;
  using quenda::cpu_internal::HasCpuidBits;
  quenda::cpu_internal::sFlagInitRecord.timeStampsReadyBefore = !quenda::sInitialStamp.IsNull();

  sse3_enabled = HasCpuidBits(1, CpuidRegister::ECX, 0x1);
  ssse3_enabled = HasCpuidBits(1, CpuidRegister::ECX, 0x200);
  sse4a_enabled = HasCpuidBits(0x80000001, CpuidRegister::ECX, 0x40);
  sse4_1_enabled = HasCpuidBits(1, CpuidRegister::ECX, 0x80000);
  sse4_2_enabled = HasCpuidBits(1, CpuidRegister::ECX, 0x100000);
  // XSAVE, OSXSAVE and AVX; only then is XGETBV there to ask.
  avx_enabled = HasCpuidBits(1, CpuidRegister::ECX, 0x1C000000) &&
                quenda::cpu_internal::SystemSavesYmmState();
  avx2_enabled = avx_enabled && HasCpuidBits(7, CpuidRegister::EBX, 0x20);
  quenda::cpu_internal::sha_extensions_enabled =
      ssse3_enabled && HasCpuidBits(7, CpuidRegister::EBX, 1u << 29);

  quenda::cpu_internal::sFlagInitRecord.clockAfterFlags = quenda::ClockNow();
  quenda::cpu_internal::sFlagInitRecord.ran = true;
}
