// Throughput of quenda::SHA1Sum against OpenSSL's SHA-1, path for path, and
// of quenda::HashBytes against memcpy and against the limit of its serial
// multiply chain, all on the same 64 MiB buffer of random bytes.
//
// OpenSSL picks its SHA-1 code from its capability mask once, when the
// library loads, and the mask can only be narrowed through the environment
// (OPENSSL_ia32cap) before that. So each SHA-1 pairing runs in a child
// process of its own, started with the mask and the path of ours to use; the
// child times the two in alternating rounds and prints their medians and the
// median of the per-round ratios.
#include <immintrin.h>
#include <openssl/evp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchClock.h"
#include "services/Hashing.h"
#include "services/SHA1.h"
#include "services/SHA1Paths.h"

namespace {

using quenda::sha1_internal::Path;

const size_t kBufferSize = size_t(64) << 20;
const size_t kPiece = size_t(1) << 20;  // SHA-1 is fed in pieces of this size
const int kRuns = 3;
const int kSha1Rounds = 5;

std::vector<uint8_t> RandomBuffer() {
  std::vector<uint8_t> buffer(kBufferSize);
  std::mt19937 random(1);
  for (size_t i = 0; i < kBufferSize; i += 4) {
    uint32_t word = random();
    memcpy(&buffer[i], &word, 4);
  }
  return buffer;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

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

template <typename F>
double TimeOnce(F body) {
  const double start = NowNs();
  body();
  return NowNs() - start;
}

struct PathName {
  Path path;
  const char* name;
};
const PathName kPaths[] = {{Path::Automatic, "auto"}, {Path::Scalar, "scalar"},
                           {Path::Ssse3, "ssse3"},    {Path::Avx, "avx"},
                           {Path::ShaExtensions, "sha"}};

const char* NameOf(Path path) {
  for (const PathName& p : kPaths) {
    if (p.path == path) return p.name;
  }
  return "?";
}

// The child: ours on `path` and OpenSSL (with the mask it was started with)
// in alternating rounds, each on the whole buffer in kPiece pieces. Prints
// "ours-MiB/s theirs-MiB/s median-ratio" (ratio: their time over ours, above
// 1 when ours is faster), or exits non-zero when the digests differ.
int Sha1Child(Path path) {
  const std::vector<uint8_t> buffer = RandomBuffer();
  quenda::sha1_internal::ForcePath(path);
  quenda::SHA1Sum::Hash ours;
  unsigned char theirs[EVP_MAX_MD_SIZE];
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  std::vector<double> oursNs, theirsNs, ratios;
  for (int round = 0; round < kSha1Rounds; round++) {
    oursNs.push_back(TimeOnce([&] {
      quenda::SHA1Sum sum;
      for (size_t at = 0; at < kBufferSize; at += kPiece) sum.update(&buffer[at], uint32_t(kPiece));
      sum.finish(ours);
    }));
    theirsNs.push_back(TimeOnce([&] {
      EVP_DigestInit_ex(context, EVP_sha1(), nullptr);
      for (size_t at = 0; at < kBufferSize; at += kPiece) EVP_DigestUpdate(context, &buffer[at], kPiece);
      EVP_DigestFinal_ex(context, theirs, nullptr);
    }));
    ratios.push_back(theirsNs.back() / oursNs.back());
    if (memcmp(ours, theirs, sizeof ours) != 0) {
      fprintf(stderr, "SHA-1 digests differ\n");
      return 1;
    }
  }
  EVP_MD_CTX_free(context);
  const double mib = double(kBufferSize) / (1 << 20);
  printf("%.1f %.1f %.3f\n", mib / (Median(oursNs) / 1e9), mib / (Median(theirsNs) / 1e9),
         Median(ratios));
  return 0;
}

struct Pairing {
  Path ours;
  const char* theirs;  // how OpenSSL is restricted
  const char* mask;    // OPENSSL_ia32cap, or null for none
};

// Bits of OpenSSL's mask: CPUID leaf 1 EDX in the low word, ECX in the high
// one (SSSE3 bit 9 is 41, AVX bit 28 is 60); after the colon leaf 7 EBX
// (the SHA extensions, bit 29).
const Pairing kPairings[] = {
    {Path::Automatic, "its own choice", nullptr},
    {Path::ShaExtensions, "its own choice", nullptr},
    {Path::Avx, "SHA off: its AVX or SSSE3 path", "~0x0:~0x20000000"},
    {Path::Ssse3, "SSSE3 (AVX, SHA off)", "~0x1000000000000000:~0x20000000"},
    {Path::Scalar, "integer (SSSE3, AVX, SHA off)", "~0x1000020000000000:~0x20000000"},
};

bool RunPairing(const char* self, const Pairing& pairing, double* ratio) {
  std::string command;
  if (pairing.mask) command += std::string("OPENSSL_ia32cap='") + pairing.mask + "' ";
  command += std::string("'") + self + "' --sha1 " + NameOf(pairing.ours);
  FILE* child = popen(command.c_str(), "r");
  double oursRate = 0, theirsRate = 0;
  const bool read = child && fscanf(child, "%lf %lf %lf", &oursRate, &theirsRate, ratio) == 3;
  const bool ok = child && pclose(child) == 0 && read;
  if (!ok) {
    printf("  %-8s against %-30s failed\n", NameOf(pairing.ours), pairing.theirs);
    return false;
  }
  printf("  %-8s %8.1f   OpenSSL %-30s %8.1f   ratio %5.2f\n", NameOf(pairing.ours), oursRate,
         pairing.theirs, theirsRate, *ratio);
  return true;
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

// `aBlocks` blocks' worth of nothing but their 20 sha1rnds4 each, every one
// waiting for the one before (they carry the state from round to round).
__attribute__((target("sha,ssse3"), noinline)) void ShaRoundsAlone(uint32_t aBlocks) {
  __m128i state = _mm_set1_epi32(1);
  const __m128i words = _mm_set1_epi32(2);
  for (uint32_t i = 0; i < aBlocks; i++) {
    for (int group = 0; group < 20; group++) state = _mm_sha1rnds4_epu32(state, words, 0);
    __asm__ volatile("" : "+x"(state));
  }
}

// MiB/s of ShaRoundsAlone: the floor of every path on the SHA extensions,
// ours and OpenSSL's alike.
double ShaRoundsLimitMiBs() {
  const uint32_t kBlocks = 1u << 20;
  const double ns = Time([&] { ShaRoundsAlone(kBlocks); });
  return 64.0 * kBlocks / ns * 1e9 / (1 << 20);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--sha1") == 0) {
    for (const PathName& p : kPaths) {
      if (strcmp(argv[2], p.name) == 0) return Sha1Child(p.path);
    }
    return 2;
  }

  printf("SHA-1 of 64 MiB in 1 MiB pieces, MiB/s (medians of %d alternating rounds; ratio:\n"
         "OpenSSL's time over ours, median of the rounds; target >= 1.00)\n",
         kSha1Rounds);
  printf("  paths available here: scalar%s%s%s; the automatic choice (from the CPU flags): %s\n",
         quenda::sha1_internal::PathAvailable(Path::Ssse3) ? ", ssse3" : "",
         quenda::sha1_internal::PathAvailable(Path::Avx) ? ", avx" : "",
         quenda::sha1_internal::PathAvailable(Path::ShaExtensions) ? ", sha" : "",
         NameOf(quenda::sha1_internal::ChosenPath()));
  bool met = true;
  for (const Pairing& pairing : kPairings) {
    if (!quenda::sha1_internal::PathAvailable(pairing.ours)) {
      printf("  %-8s not available on this processor\n", NameOf(pairing.ours));
      continue;
    }
    double ratio = 0;
    met = RunPairing(argv[0], pairing, &ratio) && met && ratio >= 1.0;
  }
  printf("  every pairing at least as fast as OpenSSL: %s\n", met ? "yes" : "no");
  if (quenda::sha1_internal::PathAvailable(Path::ShaExtensions)) {
    printf("  limit of the SHA extensions (20 dependent sha1rnds4 a block): %.1f MiB/s\n",
           ShaRoundsLimitMiBs());
  }

  const std::vector<uint8_t> buffer = RandomBuffer();
  std::vector<uint8_t> copy(kBufferSize);
  const double mib = double(kBufferSize) / (1 << 20);
  volatile uint32_t sink = 0;
  double hashNs = Time([&] { sink = quenda::HashBytes(buffer.data(), kBufferSize); });
  double copyNs = Time([&] {
    memcpy(copy.data(), buffer.data(), kBufferSize);
    sink = copy[size_t(sink) % kBufferSize];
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
  return 0;
}
