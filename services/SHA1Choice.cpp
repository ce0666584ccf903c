// Which SHA-1 compression path (SHA1Paths.h) the process uses: the CPU flags
// say which can run; the first use times each of those once and keeps the
// fastest, unless a path was forced.
//
// The flags alone cannot tell which is fastest: under a user-mode emulator
// every vector instruction costs several integer ones (a dependent one about
// ten, a 16-byte load about fifteen), and the vector schedule loses to the
// integer one, while on the processors themselves it wins.
#include <time.h>

#include <atomic>

#include "services/CpuFlags.h"
#include "services/SHA1Paths.h"

namespace quenda {
namespace sha1_internal {

namespace {

Path sForcedPath = Path::Automatic;
// The fastest available path, once timed; null before the first use. Two
// threads may both time the paths at first and store their answers.
std::atomic<CompressFunction> sFastest{nullptr};

double NowNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec) * 1e9 + double(now.tv_nsec);
}

// Each available path on the same zero blocks, three times in turn; the
// one with the shortest best time.
CompressFunction TimeAvailablePaths() {
  const struct {
    Path path;
    CompressFunction compress;
  } candidates[] = {
      {Path::Scalar, CompressScalar}, {Path::Ssse3, CompressSsse3}, {Path::Avx, CompressAvx}};
  const int kBlocks = 16;
  const int kTrials = 3;
  static const uint8_t kBlocksOfZeros[kBlocks * 64] = {};
  CompressFunction fastest = CompressScalar;
  double fastestNs = 1e300;
  double bestNs[3] = {1e300, 1e300, 1e300};
  for (int trial = 0; trial < kTrials; trial++) {
    for (int i = 0; i < 3; i++) {
      if (!PathAvailable(candidates[i].path)) continue;
      uint32_t state[21] = {};
      const double start = NowNs();
      candidates[i].compress(state, kBlocksOfZeros, kBlocks);
      const double ns = NowNs() - start;
      if (ns < bestNs[i]) bestNs[i] = ns;
    }
  }
  for (int i = 0; i < 3; i++) {
    if (PathAvailable(candidates[i].path) && bestNs[i] < fastestNs) {
      fastest = candidates[i].compress;
      fastestNs = bestNs[i];
    }
  }
  return fastest;
}

}  // namespace

bool PathAvailable(Path aPath) {
  switch (aPath) {
    case Path::Ssse3:
      return sse_private::ssse3_enabled;
    case Path::Avx:
      return sse_private::avx_enabled && sse_private::ssse3_enabled;
    case Path::Automatic:
    case Path::Scalar:
      break;
  }
  return true;
}

void ForcePath(Path aPath) { sForcedPath = aPath; }

CompressFunction ChosenCompress() {
  switch (sForcedPath) {
    case Path::Scalar:
      return CompressScalar;
    case Path::Ssse3:
      return CompressSsse3;
    case Path::Avx:
      return CompressAvx;
    case Path::Automatic:
      break;
  }
  CompressFunction fastest = sFastest.load(std::memory_order_relaxed);
  if (fastest == nullptr) {
    fastest = TimeAvailablePaths();
    sFastest.store(fastest, std::memory_order_relaxed);
  }
  return fastest;
}

Path ChosenPath() {
  const CompressFunction chosen = ChosenCompress();
  if (chosen == CompressAvx) return Path::Avx;
  if (chosen == CompressSsse3) return Path::Ssse3;
  return Path::Scalar;
}

}  // namespace sha1_internal
}  // namespace quenda
