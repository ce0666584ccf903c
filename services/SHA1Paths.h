// The code paths of SHA-1's compression function and the choice among them,
// for SHA1.cpp, the tests and the benchmark.
//
// Every path compresses whole 64-byte blocks from the caller's memory into
// the five chaining values and leaves the same thing in the 16-word schedule
// area (the last 16 words of the final block's schedule), so each gives the
// same digest and the same object bytes. The SSSE3 and AVX paths extend the
// message schedule four words at a time while the 80 rounds, round constants
// included, stay in the integer unit; the SHA extensions do both.
#pragma once

#include <stdint.h>

namespace quenda {
namespace sha1_internal {

enum class Path {
  Automatic,      // the best the processor has: SHA extensions, else SSSE3, else scalar
  Scalar,         // integer instructions only: runs everywhere
  Ssse3,          // SSSE3 schedule (byte shuffle, align)
  Avx,            // the same in AVX's three-operand encoding
  ShaExtensions,  // the processor's SHA-1 instructions, rounds and schedule alike
};

// Compresses `aCount` >= 1 blocks at `aBlocks` (any alignment) into aState[0..4];
// aState[5..20] is the schedule area.
typedef void (*CompressFunction)(uint32_t* aState, const uint8_t* aBlocks, uint32_t aCount);

void CompressScalar(uint32_t* aState, const uint8_t* aBlocks, uint32_t aCount);
void CompressSsse3(uint32_t* aState, const uint8_t* aBlocks, uint32_t aCount);
void CompressAvx(uint32_t* aState, const uint8_t* aBlocks, uint32_t aCount);
void CompressShaExtensions(uint32_t* aState, const uint8_t* aBlocks, uint32_t aCount);

// Whether the processor and the system can run `aPath`, from the
// executable's CPU flags (services/CpuFlags.h). Automatic and Scalar always can.
bool PathAvailable(Path aPath);

// The path every SHA1Sum of the process uses from now on: Automatic (the
// default) or any available one. For tests and benchmarks; not synchronised
// with hashing on other threads.
void ForcePath(Path aPath);

// The function `update` and `finish` call now.
CompressFunction ChosenCompress();

// The path ChosenCompress gives now (never Automatic).
Path ChosenPath();

}  // namespace sha1_internal
}  // namespace quenda
