// SHA-1's vector compression paths (SHA1Paths.h): the message schedule is
// extended four words at a time in SSE registers and stored, the round
// constants added, into an 80-word table on the stack; the rounds read it
// and run in the integer unit. One body, compiled for SSSE3 and again for
// AVX, each through a function-level target, so the rest of the build keeps
// its flags and the choice is made at run time.
#include <immintrin.h>
#include <stdint.h>

#include "services/SHA1Paths.h"
#include "services/SHA1Rounds.h"

namespace quenda {
namespace sha1_internal {

namespace {

#define SHA1V_TARGET __attribute__((target("ssse3"), always_inline)) inline

// The message schedule, four words to a vector: w[i] holds words 4i .. 4i+3,
// the lowest lane first. Each vector is stored into `words` with its round
// constant added, so that a round adds word and constant in one
// instruction: on the processors themselves the integer unit is the bound,
// and the vector add beside it is all but free.
//
// Under emulation a vector instruction that waits for the one before it
// costs about six times one that does not, while an integer round costs
// about as much as one such wait. So each vector step is cut into four
// stages of one or two levels of its dependency chain, and each stage placed
// before one of four rounds: the rounds fill the waits. Step i (vector i,
// 4 <= i <= 19) runs beside rounds 4(i-3) .. 4(i-3)+3, well before round 4i
// reads it; the block's vectors 1..3 are loaded beside rounds 0..3.
struct Schedule {
  __m128i w[20];
  alignas(16) uint32_t words[80];
  __m128i x, y;  // the step in progress
};

alignas(16) const uint32_t kRoundConstants[4][4] = {
    {0x5A827999u, 0x5A827999u, 0x5A827999u, 0x5A827999u},
    {0x6ED9EBA1u, 0x6ED9EBA1u, 0x6ED9EBA1u, 0x6ED9EBA1u},
    {0x8F1BBCDCu, 0x8F1BBCDCu, 0x8F1BBCDCu, 0x8F1BBCDCu},
    {0xCA62C1D6u, 0xCA62C1D6u, 0xCA62C1D6u, 0xCA62C1D6u}};

SHA1V_TARGET void Store(Schedule& s, int i) {
  const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kRoundConstants[i / 5]));
  _mm_store_si128(reinterpret_cast<__m128i*>(s.words + 4 * i), _mm_add_epi32(s.w[i], k));
}

// Words 0..15: the block's big-endian words.
SHA1V_TARGET void LoadWords(Schedule& s, const uint8_t* aBlock, int i) {
  const __m128i byteSwap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
  s.w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(aBlock + 16 * i)),
                            byteSwap);
  Store(s, i);
}

// Words 16..31: W[t] = rotl(W[t-3] ^ W[t-8] ^ W[t-14] ^ W[t-16], 1). The
// fourth lane's W[t-3] is the first lane's result, not yet there: it is left
// out, and its rotated contribution, rotl(x0, 2), added afterwards. Byte
// shifts are made with palignr against zero, which the emulator runs in less
// than half the time of psrldq and pslldq.
SHA1V_TARGET void ExtendNear(Schedule& s, int i, int aStage) {
  __m128i* const w = s.w;
  const __m128i zero = _mm_setzero_si128();
  switch (aStage) {
    case 0:
      s.x = _mm_xor_si128(w[i - 4], _mm_alignr_epi8(w[i - 3], w[i - 4], 8));
      s.y = _mm_xor_si128(w[i - 2], _mm_alignr_epi8(zero, w[i - 1], 4));
      break;
    case 1:
      s.x = _mm_xor_si128(s.x, s.y);
      s.y = _mm_alignr_epi8(s.x, zero, 4);  // the first lane moved to the fourth
      break;
    case 2:
      s.x = _mm_or_si128(_mm_slli_epi32(s.x, 1), _mm_srli_epi32(s.x, 31));
      s.y = _mm_or_si128(_mm_slli_epi32(s.y, 2), _mm_srli_epi32(s.y, 30));
      break;
    default:
      w[i] = _mm_xor_si128(s.x, s.y);
      Store(s, i);
      break;
  }
}

// Words 32..79 by the equivalent W[t] = rotl(W[t-6] ^ W[t-16] ^ W[t-28] ^
// W[t-32], 2), which has no dependency inside a vector.
SHA1V_TARGET void ExtendFar(Schedule& s, int i, int aStage) {
  __m128i* const w = s.w;
  switch (aStage) {
    case 0:
      s.x = _mm_xor_si128(w[i - 7], w[i - 8]);
      s.y = _mm_xor_si128(w[i - 4], _mm_alignr_epi8(w[i - 1], w[i - 2], 8));
      break;
    case 1:
      s.x = _mm_xor_si128(s.x, s.y);
      break;
    case 2:
      s.y = _mm_srli_epi32(s.x, 30);
      s.x = _mm_slli_epi32(s.x, 2);
      break;
    default:
      w[i] = _mm_or_si128(s.x, s.y);
      Store(s, i);
      break;
  }
}

// Loads vectors 1..3 of the block, one a stage (vector 0 is loaded before
// the first round).
SHA1V_TARGET void LoadRest(Schedule& s, const uint8_t* aBlock, int aStage) {
  if (aStage < 3) LoadWords(s, aBlock, aStage + 1);
}

#define SHA1V_ROUND(F, a, b, c, d, e, t) SHA1_ROUND_SUM(F, a, b, c, d, e, s.words[t])
// Four rounds, each after one stage of the schedule step `S`; the next four
// start with the names moved by one (b, c, d, e, a), and twenty bring them
// back.
#define SHA1V_FOUR(F, t, S, i, a, b, c, d, e) \
  S(i, 0);                                    \
  SHA1V_ROUND(F, a, b, c, d, e, (t));         \
  S(i, 1);                                    \
  SHA1V_ROUND(F, e, a, b, c, d, (t) + 1);     \
  S(i, 2);                                    \
  SHA1V_ROUND(F, d, e, a, b, c, (t) + 2);     \
  S(i, 3);                                    \
  SHA1V_ROUND(F, c, d, e, a, b, (t) + 3)
// Twenty rounds, beside the steps for the vectors (t) / 4 + 3 .. (t) / 4 + 7.
#define SHA1V_TWENTY(F, t, S)                              \
  SHA1V_FOUR(F, (t), S, (t) / 4 + 3, a, b, c, d, e);       \
  SHA1V_FOUR(F, (t) + 4, S, (t) / 4 + 4, b, c, d, e, a);   \
  SHA1V_FOUR(F, (t) + 8, S, (t) / 4 + 5, c, d, e, a, b);   \
  SHA1V_FOUR(F, (t) + 12, S, (t) / 4 + 6, d, e, a, b, c);  \
  SHA1V_FOUR(F, (t) + 16, S, (t) / 4 + 7, e, a, b, c, d)
#define SHA1V_NEAR(i, stage) ExtendNear(s, (i), (stage))
#define SHA1V_FAR(i, stage) ExtendFar(s, (i), (stage))
#define SHA1V_NONE(i, stage) ((void)(i), (void)(stage))
#define SHA1V_LOAD(i, stage) LoadRest(s, aBlocks, (stage))

SHA1V_TARGET void CompressVector(uint32_t* aState, const uint8_t* aBlocks, uint32_t aCount) {
  Schedule s;
  uint32_t a = aState[0], b = aState[1], c = aState[2], d = aState[3], e = aState[4];
  do {
    LoadWords(s, aBlocks, 0);
    const uint32_t a0 = a, b0 = b, c0 = c, d0 = d, e0 = e;
    // Vectors 4..7 come from ExtendNear, 8..19 from ExtendFar.
    SHA1V_FOUR(SHA1_F_CH, 0, SHA1V_LOAD, 0, a, b, c, d, e);
    SHA1V_FOUR(SHA1_F_CH, 4, SHA1V_NEAR, 4, b, c, d, e, a);
    SHA1V_FOUR(SHA1_F_CH, 8, SHA1V_NEAR, 5, c, d, e, a, b);
    SHA1V_FOUR(SHA1_F_CH, 12, SHA1V_NEAR, 6, d, e, a, b, c);
    SHA1V_FOUR(SHA1_F_CH, 16, SHA1V_NEAR, 7, e, a, b, c, d);
    SHA1V_TWENTY(SHA1_F_PARITY, 20, SHA1V_FAR);
    SHA1V_TWENTY(SHA1_F_MAJ, 40, SHA1V_FAR);
    SHA1V_FOUR(SHA1_F_PARITY, 60, SHA1V_FAR, 18, a, b, c, d, e);
    SHA1V_FOUR(SHA1_F_PARITY, 64, SHA1V_FAR, 19, b, c, d, e, a);
    SHA1V_FOUR(SHA1_F_PARITY, 68, SHA1V_NONE, 0, c, d, e, a, b);
    SHA1V_FOUR(SHA1_F_PARITY, 72, SHA1V_NONE, 0, d, e, a, b, c);
    SHA1V_FOUR(SHA1_F_PARITY, 76, SHA1V_NONE, 0, e, a, b, c, d);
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
