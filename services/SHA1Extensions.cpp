// SHA-1's compression path on the processor's SHA extensions (SHA1Paths.h):
// four rounds per sha1rnds4, the message schedule four words at a time by
// sha1msg1 and sha1msg2, and the fifth chaining value carried by sha1nexte.
// Compiled through a function-level target, so the rest of the build keeps
// its flags and the choice is made at run time.
//
// Register layout: `abcd` holds A in its highest lane down to D in its
// lowest; a message vector holds words 4k .. 4k+3 with word 4k in the
// highest lane (a whole 16-byte reversal of the block's big-endian bytes).
#include <immintrin.h>
#include <stdint.h>

#include <utility>

#include "services/SHA1Paths.h"

namespace quenda {
namespace sha1_internal {

namespace {

#define SHA1X_TARGET __attribute__((target("sha,ssse3"), always_inline)) inline

// Four rounds of group g (rounds 4g .. 4g+3) on the message vector m[g % 4]
// (words 4g .. 4g+3), and the schedule work that group carries: sha1msg1
// starts words 4(g+3) .., the XOR adds words 4(g+2) .. their t-8 terms, and
// sha1msg2 finishes words 4(g+1) .. . Each is made only for words below 80.
// E for the group is A of four rounds before, rotated (sha1nexte), except in
// group 0, whose words the caller gives with the chaining value E added.
template <int g>
SHA1X_TARGET void Group(__m128i& abcd, __m128i first, __m128i& before, __m128i* m) {
  constexpr int kFunction = g / 5;  // Ch, parity, majority, parity
  const __m128i input = g == 0 ? first : _mm_sha1nexte_epu32(before, m[g % 4]);
  before = abcd;
  abcd = _mm_sha1rnds4_epu32(abcd, input, kFunction);
  if constexpr (g >= 1 && g <= 16) m[(g + 3) % 4] = _mm_sha1msg1_epu32(m[(g + 3) % 4], m[g % 4]);
  if constexpr (g >= 2 && g <= 17) m[(g + 2) % 4] = _mm_xor_si128(m[(g + 2) % 4], m[g % 4]);
  if constexpr (g >= 3 && g <= 18) m[(g + 1) % 4] = _mm_sha1msg2_epu32(m[(g + 1) % 4], m[g % 4]);
}

template <int... g>
SHA1X_TARGET void Rounds(__m128i& abcd, __m128i first, __m128i& before, __m128i* m,
                         std::integer_sequence<int, g...>) {
  (Group<g>(abcd, first, before, m), ...);
}

// The block's four message vectors.
SHA1X_TARGET void Load(__m128i* m, const uint8_t* aBlock) {
  const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  for (int k = 0; k < 4; k++) {
    m[k] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(aBlock + 16 * k)),
                            reverse);
  }
}

}  // namespace

__attribute__((target("sha,ssse3"))) void CompressShaExtensions(uint32_t* aState,
                                                                const uint8_t* aBlocks,
                                                                uint32_t aCount) {
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(aState)), 0x1B);
  __m128i e = _mm_set_epi32(int(aState[4]), 0, 0, 0);
  __m128i m[4];
  Load(m, aBlocks);
  // Group 0's input is made before each block, so that from one block to
  // the next only the rounds' own chain remains: the block's E, needed
  // again at its end, is kept in memory, off that chain.
  __m128i first = _mm_add_epi32(e, m[0]);
  alignas(16) __m128i e0;
  for (;;) {
    _mm_store_si128(&e0, e);
    const __m128i abcd0 = abcd;
    __m128i before = abcd;
    Rounds(abcd, first, before, m, std::make_integer_sequence<int, 20>());
    // E after the last group is A before it, rotated; then the chaining adds.
    e = _mm_sha1nexte_epu32(before, _mm_load_si128(&e0));
    abcd = _mm_add_epi32(abcd, abcd0);
    if (--aCount == 0) break;
    aBlocks += 64;
    Load(m, aBlocks);
    first = _mm_add_epi32(e, m[0]);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(aState), _mm_shuffle_epi32(abcd, 0x1B));
  aState[4] = uint32_t(_mm_cvtsi128_si32(_mm_shuffle_epi32(e, 0xFF)));
  // What the scalar path leaves in the schedule area: words 64..79, which
  // the last groups left in m[0..3], each lane order reversed.
  for (int k = 0; k < 4; k++) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(aState + 5 + 4 * k), _mm_shuffle_epi32(m[k], 0x1B));
  }
}

}  // namespace sha1_internal
}  // namespace quenda
