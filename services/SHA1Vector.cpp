// SHA-1's vector compression paths (SHA1Paths.h): the message schedule is
// extended four words at a time in SSE registers and the round constants
// added there, into an 80-word table on the stack; the rounds read it and run
// in the integer unit. One body, compiled for SSSE3 and again for AVX (whose
// three-operand encoding saves the register copies), each through a
// function-level target, so the rest of the build keeps its flags and the
// choice is made at run time.
#include <immintrin.h>
#include <stdint.h>

#include "services/SHA1Paths.h"
#include "services/SHA1Rounds.h"

namespace quenda {
namespace sha1_internal {

namespace {

#define SHA1V_TARGET __attribute__((target("ssse3"), always_inline)) inline

SHA1V_TARGET __m128i RotlVector(__m128i aWords, int aBits) {
  return _mm_or_si128(_mm_slli_epi32(aWords, aBits), _mm_srli_epi32(aWords, 32 - aBits));
}

// The message schedule, four words to a vector: w[i] holds words 4i .. 4i+3,
// the lowest lane first. Each step below makes one vector and stores it with
// the round constant added into `plusK` for the rounds to read.
struct Schedule {
  __m128i w[20];
  alignas(16) uint32_t plusK[80];
};

SHA1V_TARGET void StoreWithConstant(Schedule& s, int i) {
  static const uint32_t kRoundConstants[4] = {0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xCA62C1D6};
  _mm_store_si128(reinterpret_cast<__m128i*>(s.plusK + 4 * i),
                  _mm_add_epi32(s.w[i], _mm_set1_epi32(int(kRoundConstants[i / 5]))));
}

// Words 0..15: the block's big-endian words.
SHA1V_TARGET void LoadWords(Schedule& s, const uint8_t* aBlock, int i) {
  const __m128i byteSwap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
  s.w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(aBlock + 16 * i)),
                            byteSwap);
  StoreWithConstant(s, i);
}

// Words 16..31: W[t] = rotl(W[t-3] ^ W[t-8] ^ W[t-14] ^ W[t-16], 1). The
// fourth lane's W[t-3] is the first lane's result, not yet there: it is left
// out, and its rotated contribution, rotl(x0, 2), added afterwards.
SHA1V_TARGET void ExtendNear(Schedule& s, int i) {
  __m128i* const w = s.w;
  __m128i x = _mm_xor_si128(w[i - 4], _mm_alignr_epi8(w[i - 3], w[i - 4], 8));
  x = _mm_xor_si128(x, w[i - 2]);
  x = _mm_xor_si128(x, _mm_srli_si128(w[i - 1], 4));
  w[i] = _mm_xor_si128(RotlVector(x, 1), RotlVector(_mm_slli_si128(x, 12), 2));
  StoreWithConstant(s, i);
}

// Words 32..79 by the equivalent W[t] = rotl(W[t-6] ^ W[t-16] ^ W[t-28] ^
// W[t-32], 2), which has no dependency inside a vector.
SHA1V_TARGET void ExtendFar(Schedule& s, int i) {
  __m128i* const w = s.w;
  __m128i x = _mm_xor_si128(w[i - 7], w[i - 8]);
  x = _mm_xor_si128(x, w[i - 4]);
  x = _mm_xor_si128(x, _mm_alignr_epi8(w[i - 1], w[i - 2], 8));
  w[i] = RotlVector(x, 2);
  StoreWithConstant(s, i);
}

#define SHA1V_ROUND(F, a, b, c, d, e, t) SHA1_ROUND_PLUS_K(F, a, b, c, d, e, s.plusK[t])
// Four rounds; the next four start with the names moved by one (b, c, d,
// e, a), and twenty bring them back.
#define SHA1V_FOUR(F, t, a, b, c, d, e)   \
  SHA1V_ROUND(F, a, b, c, d, e, (t));     \
  SHA1V_ROUND(F, e, a, b, c, d, (t) + 1); \
  SHA1V_ROUND(F, d, e, a, b, c, (t) + 2); \
  SHA1V_ROUND(F, c, d, e, a, b, (t) + 3)
// Twenty rounds, each four of them after one schedule step `S(i)` for the
// vector sixteen words ahead (none past word 79). Under emulation a vector
// instruction waits several times as long for its operands as an integer
// one; placed among the rounds, the schedule's chain runs beside theirs.
#define SHA1V_TWENTY(F, t, S)                       \
  S((t) / 4 + 4);                                   \
  SHA1V_FOUR(F, (t), a, b, c, d, e);                \
  S((t) / 4 + 5);                                   \
  SHA1V_FOUR(F, (t) + 4, b, c, d, e, a);            \
  S((t) / 4 + 6);                                   \
  SHA1V_FOUR(F, (t) + 8, c, d, e, a, b);            \
  S((t) / 4 + 7);                                   \
  SHA1V_FOUR(F, (t) + 12, d, e, a, b, c);           \
  S((t) / 4 + 8);                                   \
  SHA1V_FOUR(F, (t) + 16, e, a, b, c, d)
#define SHA1V_NEAR(i) ExtendNear(s, (i))
#define SHA1V_FAR(i) ExtendFar(s, (i))
#define SHA1V_NONE(i) ((void)(i))

SHA1V_TARGET void CompressVector(uint32_t* aState, const uint8_t* aBlocks, uint32_t aCount) {
  Schedule s;
  uint32_t a = aState[0], b = aState[1], c = aState[2], d = aState[3], e = aState[4];
  do {
    for (int i = 0; i < 4; i++) LoadWords(s, aBlocks, i);
    const uint32_t a0 = a, b0 = b, c0 = c, d0 = d, e0 = e;
    // Vectors 4..7 come from ExtendNear, 8..19 from ExtendFar.
    ExtendNear(s, 4);
    SHA1V_FOUR(SHA1_F_CH, 0, a, b, c, d, e);
    ExtendNear(s, 5);
    SHA1V_FOUR(SHA1_F_CH, 4, b, c, d, e, a);
    ExtendNear(s, 6);
    SHA1V_FOUR(SHA1_F_CH, 8, c, d, e, a, b);
    ExtendNear(s, 7);
    SHA1V_FOUR(SHA1_F_CH, 12, d, e, a, b, c);
    ExtendFar(s, 8);
    SHA1V_FOUR(SHA1_F_CH, 16, e, a, b, c, d);
    SHA1V_TWENTY(SHA1_F_PARITY, 20, SHA1V_FAR);
    SHA1V_TWENTY(SHA1_F_MAJ, 40, SHA1V_FAR);
    ExtendFar(s, 19);
    SHA1V_TWENTY(SHA1_F_PARITY, 60, SHA1V_NONE);
    a += a0;
    b += b0;
    c += c0;
    d += d0;
    e += e0;
    aBlocks += 64;
  } while (--aCount != 0);
  aState[0] = a;
  aState[1] = b;
  aState[2] = c;
  aState[3] = d;
  aState[4] = e;
  // What the scalar path leaves in the schedule area: words 64..79.
  for (int i = 0; i < 4; i++) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(aState + 5 + 4 * i), s.w[16 + i]);
  }
}

}  // namespace

__attribute__((target("ssse3"))) void CompressSsse3(uint32_t* aState, const uint8_t* aBlocks,
                                                    uint32_t aCount) {
  CompressVector(aState, aBlocks, aCount);
}

__attribute__((target("avx"))) void CompressAvx(uint32_t* aState, const uint8_t* aBlocks,
                                                uint32_t aCount) {
  CompressVector(aState, aBlocks, aCount);
}

}  // namespace sha1_internal
}  // namespace quenda
