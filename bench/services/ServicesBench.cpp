// Throughput of quenda::SHA1Sum against OpenSSL's SHA1, and of
// quenda::HashBytes against memcpy and against the limit of its serial
// multiply chain, all on the same 64 MiB buffer in the same run.
#include <openssl/sha.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <vector>

#include "bench/BenchClock.h"
#include "services/Hashing.h"
#include "services/SHA1.h"

namespace {

const size_t kBufferSize = size_t(64) << 20;
const int kRuns = 3;

// Best of kRuns, in nanoseconds.
template <typename F>
double Time(F body) {
  double best = 1e300;
  for (int run = 0; run < kRuns; run++) {
    double start = NowNs();
    body();
    best = std::min(best, NowNs() - start);
  }
  return best;
}

// Nanoseconds per 32-bit multiply when each depends on the one before: the
// floor of HashBytes, which puts two of them in sequence per 4-byte word.
double MultiplyLatencyNs() {
  const uint32_t kMultiplies = 1u << 26;
  volatile uint32_t seed = 0x12345678;
  uint32_t value = seed;
  double ns = Time([&] {
    for (uint32_t i = 0; i < kMultiplies / 8; i++) {
      __asm__("imull %1, %0\n\timull %1, %0\n\timull %1, %0\n\timull %1, %0\n\t"
              "imull %1, %0\n\timull %1, %0\n\timull %1, %0\n\timull %1, %0"
              : "+r"(value)
              : "r"(0x9E3779B9u));
    }
  });
  seed = value;
  return ns / kMultiplies;
}

}  // namespace

int main() {
  std::vector<uint8_t> buffer(kBufferSize), copy(kBufferSize);
  std::mt19937 random(1);
  for (size_t i = 0; i < kBufferSize; i += 4) {
    uint32_t word = random();
    memcpy(&buffer[i], &word, 4);
  }
  const double mib = double(kBufferSize) / (1 << 20);

  quenda::SHA1Sum::Hash ours;
  double oursNs = Time([&] {
    quenda::SHA1Sum sum;
    sum.update(buffer.data(), uint32_t(kBufferSize));
    sum.finish(ours);
  });
  unsigned char theirs[SHA_DIGEST_LENGTH];
  double theirsNs = Time([&] { SHA1(buffer.data(), kBufferSize, theirs); });
  if (memcmp(ours, theirs, sizeof ours) != 0) {
    fprintf(stderr, "SHA-1 digests differ\n");
    return 1;
  }
  printf("SHA-1 on %.0f MiB (best of %d)\n", mib, kRuns);
  printf("  quenda::SHA1Sum  %8.1f MiB/s\n", mib / (oursNs / 1e9));
  printf("  OpenSSL SHA1     %8.1f MiB/s\n", mib / (theirsNs / 1e9));
  printf("  ratio            %8.2f (target >= 0.50)\n", theirsNs / oursNs);

  volatile uint32_t sink = 0;
  double hashNs = Time([&] { sink = quenda::HashBytes(buffer.data(), kBufferSize); });
  double copyNs = Time([&] {
    memcpy(copy.data(), buffer.data(), kBufferSize);
    sink = copy[random() % kBufferSize];
  });
  double limit = 4.0 / (2.0 * MultiplyLatencyNs());  // bytes per ns
  double hashRate = double(kBufferSize) / hashNs;
  double copyRate = double(kBufferSize) / copyNs;
  printf("HashBytes on %.0f MiB (best of %d)\n", mib, kRuns);
  printf("  quenda::HashBytes       %7.3f bytes/ns\n", hashRate);
  printf("  memcpy                  %7.3f bytes/ns   HashBytes/memcpy %.3f\n", copyRate,
         hashRate / copyRate);
  printf("  chain limit (2 mul/4B)  %7.3f bytes/ns   HashBytes/limit  %.3f\n", limit,
         hashRate / limit);
  (void)sink;
  return 0;
}
