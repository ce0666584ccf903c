// Which SIMD instruction sets the processor and the operating system support.
// Set once by a static initialiser that runs before every other initialiser
// of the executable's own (see startup/InitOrder.h), read-only afterwards.
#pragma once

#include <stdint.h>

namespace quenda {
namespace sse_private {

extern bool sse3_enabled;
extern bool ssse3_enabled;
extern bool sse4a_enabled;
extern bool sse4_1_enabled;
extern bool sse4_2_enabled;
extern bool avx_enabled;   // leaf-1 XSAVE, OSXSAVE and AVX bits, and XMM+YMM state saved
extern bool avx2_enabled;  // only ever true when avx_enabled is

}  // namespace sse_private

namespace cpu_internal {

enum class CpuidRegister { EAX, EBX, ECX, EDX };

// Whether CPUID exists, `aLeaf` lies within its range (basic or extended) and
// every bit of `aBits` is set in `aRegister` of CPUID(aLeaf, sub-leaf 0).
bool HasCpuidBits(uint32_t aLeaf, CpuidRegister aRegister, uint32_t aBits);

// The SHA extensions (CPUID leaf 7, EBX bit 29) with SSSE3 beside them: no
// exported flag, set by the same initialiser for SHA-1's choice of path.
extern bool sha_extensions_enabled;

// What the flag initialiser saw when it ran, for tests of the load order.
struct FlagInitRecord {
  bool ran;                       // the initialiser has run
  bool timeStampsReadyBefore;     // the time-stamp initialiser had already run
  uint64_t clockAfterFlags;       // CLOCK_MONOTONIC ns once the flags were set
};
extern FlagInitRecord sFlagInitRecord;

}  // namespace cpu_internal
}  // namespace quenda
