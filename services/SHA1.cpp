// SHA-1 (FIPS 180-4): buffering of partial blocks, padding, and the fully
// unrolled scalar compression function (the other paths: SHA1Vector.cpp,
// the choice among them: SHA1Choice.cpp).
#include "services/SHA1.h"

#include <stddef.h>
#include <string.h>

#include "services/SHA1Paths.h"
#include "services/SHA1Rounds.h"

namespace quenda {

namespace {

// Big-endian 32-bit load from any alignment.
inline uint32_t LoadBigEndian(const uint8_t* aBytes) {
  uint32_t word;
  memcpy(&word, aBytes, 4);
  return __builtin_bswap32(word);
}

inline void StoreBigEndian(uint8_t* aBytes, uint32_t aWord) {
  aWord = __builtin_bswap32(aWord);
  memcpy(aBytes, &aWord, 4);
}

// 0x80 then zeros: every padding is a prefix of it.
const uint8_t kPadding[64] = {0x80};

// The 16-word window W of the schedule is on the stack, where the rounds
// read it without a register (SHA1Rounds.h); word t of the 80 is W[t % 16].
// The five working variables rotate through the macro arguments instead of
// being moved. Five rounds bring them back to their starting names.
#define SHA1_FIVE(ROUND, F, K, t)              \
  ROUND(F, K, a, b, c, d, e, (t));             \
  ROUND(F, K, e, a, b, c, d, (t) + 1);         \
  ROUND(F, K, d, e, a, b, c, (t) + 2);         \
  ROUND(F, K, c, d, e, a, b, (t) + 3);         \
  ROUND(F, K, b, c, d, e, a, (t) + 4)
#define SHA1_LOADED(F, K, a, b, c, d, e, t) SHA1_ROUND_WORD(F, int32_t(K), a, b, c, d, e, w[t])
#define SHA1_EXTENDED(F, K, a, b, c, d, e, t) SHA1_ROUND_EXTEND(F, int32_t(K), a, b, c, d, e, w, t)
#define SHA1_TWENTY(F, K, t)                 \
  SHA1_FIVE(SHA1_EXTENDED, F, K, (t));       \
  SHA1_FIVE(SHA1_EXTENDED, F, K, (t) + 5);   \
  SHA1_FIVE(SHA1_EXTENDED, F, K, (t) + 10);  \
  SHA1_FIVE(SHA1_EXTENDED, F, K, (t) + 15)

// One block into the chaining values in `state`, with `w` as the window.
inline __attribute__((always_inline)) void CompressBlock(uint32_t* state, uint32_t* w,
                                                          const uint8_t* aBlock) {
  for (int i = 0; i < 16; i++) w[i] = LoadBigEndian(aBlock + 4 * i);

  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];

  SHA1_FIVE(SHA1_LOADED, SHA1_F_CH, 0x5A827999, 0);
  SHA1_FIVE(SHA1_LOADED, SHA1_F_CH, 0x5A827999, 5);
  SHA1_FIVE(SHA1_LOADED, SHA1_F_CH, 0x5A827999, 10);
  SHA1_LOADED(SHA1_F_CH, 0x5A827999, a, b, c, d, e, 15);
  SHA1_EXTENDED(SHA1_F_CH, 0x5A827999, e, a, b, c, d, 16);
  SHA1_EXTENDED(SHA1_F_CH, 0x5A827999, d, e, a, b, c, 17);
  SHA1_EXTENDED(SHA1_F_CH, 0x5A827999, c, d, e, a, b, 18);
  SHA1_EXTENDED(SHA1_F_CH, 0x5A827999, b, c, d, e, a, 19);
  SHA1_TWENTY(SHA1_F_PARITY, 0x6ED9EBA1, 20);
  SHA1_TWENTY(SHA1_F_MAJ, 0x8F1BBCDC, 40);
  SHA1_TWENTY(SHA1_F_PARITY, 0xCA62C1D6, 60);

  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

}  // namespace

namespace sha1_internal {

// The window is extended in place on the stack and copied to the schedule
// area at the end.
void CompressScalar(uint32_t* aState, const uint8_t* aBlocks, uint32_t aCount) {
  uint32_t w[16];
  do {
    CompressBlock(aState, w, aBlocks);
    aBlocks += 64;
  } while (--aCount != 0);
  memcpy(aState + 5, w, sizeof w);
}

}  // namespace sha1_internal

SHA1Sum::SHA1Sum() : mByteCount(0), mFinished(false) {
  // The engine allocates these objects itself: the layout is fixed.
  static_assert(sizeof(SHA1Sum) == 164, "SHA1Sum layout is shared with the engine");
  static_assert(offsetof(SHA1Sum, mBlock) == 0, "");
  static_assert(offsetof(SHA1Sum, mByteCount) == 64, "");
  static_assert(offsetof(SHA1Sum, mState) == 72, "");
  static_assert(offsetof(SHA1Sum, mFinished) == 160, "");
  mState[0] = 0x67452301;
  mState[1] = 0xEFCDAB89;
  mState[2] = 0x98BADCFE;
  mState[3] = 0x10325476;
  mState[4] = 0xC3D2E1F0;
}

void SHA1Sum::update(const void* aData, uint32_t aLength) {
  if (aLength == 0) return;
  const uint8_t* data = static_cast<const uint8_t*>(aData);
  uint32_t filled = uint32_t(mByteCount % 64);
  mByteCount += aLength;

  if (filled != 0) {
    uint32_t take = 64 - filled < aLength ? 64 - filled : aLength;
    memcpy(mBlock.mBytes + filled, data, take);
    data += take;
    aLength -= take;
    if (filled + take < 64) return;
    sha1_internal::ChosenCompress()(mState, mBlock.mBytes, 1);
  }
  if (aLength >= 64) {
    sha1_internal::ChosenCompress()(mState, data, aLength / 64);
    data += aLength & ~63u;
    aLength %= 64;
  }
  memcpy(mBlock.mBytes, data, aLength);
}

void SHA1Sum::finish(Hash& aHashOut) {
  uint64_t length = mByteCount;
  // 1 to 64 bytes of padding leave exactly 56 bytes in the block.
  update(kPadding, uint32_t((119 - length) % 64) + 1);
  uint64_t bits = length * 8;
  StoreBigEndian(mBlock.mBytes + 56, uint32_t(bits >> 32));
  StoreBigEndian(mBlock.mBytes + 60, uint32_t(bits));
  sha1_internal::ChosenCompress()(mState, mBlock.mBytes, 1);
  for (int i = 0; i < 5; i++) StoreBigEndian(mBlock.mBytes + 4 * i, mState[i]);
  memcpy(aHashOut, mBlock.mBytes, kHashSize);
  mFinished = true;
}

}  // namespace quenda
