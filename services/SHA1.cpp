// SHA-1 (FIPS 180-4): buffering of partial blocks, padding, and the fully
// unrolled compression function.
#include "services/SHA1.h"

#include <stddef.h>
#include <string.h>

namespace quenda {

namespace {

inline uint32_t Rotl(uint32_t aValue, int aBits) {
  return (aValue << aBits) | (aValue >> (32 - aBits));
}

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

}  // namespace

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
    CompressBlock(mBlock.mBytes);
  }
  for (; aLength >= 64; data += 64, aLength -= 64) {
    CompressBlock(data);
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
  CompressBlock(mBlock.mBytes);
  for (int i = 0; i < 5; i++) StoreBigEndian(mBlock.mBytes + 4 * i, mState[i]);
  memcpy(aHashOut, mBlock.mBytes, kHashSize);
  mFinished = true;
}

// The 16-word window W of the schedule lives in mState[5..20]; word t of the
// 80 is W[t % 16]. The five working variables rotate through the macro
// arguments instead of being moved, so each round is a handful of ALU ops.
#define SHA1_W(t) w[(t) & 15]
#define SHA1_EXTEND(t)                                                          \
  (SHA1_W(t) = Rotl(SHA1_W((t) - 3) ^ SHA1_W((t) - 8) ^ SHA1_W((t) - 14) ^ SHA1_W(t), 1))
#define SHA1_CH(b, c, d) ((((c) ^ (d)) & (b)) ^ (d))
#define SHA1_PARITY(b, c, d) ((b) ^ (c) ^ (d))
#define SHA1_MAJ(b, c, d) (((b) & (c)) | (((b) | (c)) & (d)))
#define SHA1_ROUND(a, b, c, d, e, f, k, word) \
  do {                                        \
    e += Rotl(a, 5) + f(b, c, d) + (k) + (word); \
    b = Rotl(b, 30);                          \
  } while (0)
// Rounds 0-15 use the loaded words, 16-79 extend the schedule first.
#define SHA1_R0(a, b, c, d, e, t) SHA1_ROUND(a, b, c, d, e, SHA1_CH, 0x5A827999, SHA1_W(t))
#define SHA1_R1(a, b, c, d, e, t) SHA1_ROUND(a, b, c, d, e, SHA1_CH, 0x5A827999, SHA1_EXTEND(t))
#define SHA1_R2(a, b, c, d, e, t) SHA1_ROUND(a, b, c, d, e, SHA1_PARITY, 0x6ED9EBA1, SHA1_EXTEND(t))
#define SHA1_R3(a, b, c, d, e, t) SHA1_ROUND(a, b, c, d, e, SHA1_MAJ, 0x8F1BBCDC, SHA1_EXTEND(t))
#define SHA1_R4(a, b, c, d, e, t) SHA1_ROUND(a, b, c, d, e, SHA1_PARITY, 0xCA62C1D6, SHA1_EXTEND(t))
// Five rounds bring the variables back to their starting names.
#define SHA1_FIVE(R, t)           \
  R(a, b, c, d, e, (t));          \
  R(e, a, b, c, d, (t) + 1);      \
  R(d, e, a, b, c, (t) + 2);      \
  R(c, d, e, a, b, (t) + 3);      \
  R(b, c, d, e, a, (t) + 4)

void SHA1Sum::CompressBlock(const uint8_t* aBlock) {
  uint32_t* w = mState + 5;
  for (int i = 0; i < 16; i++) w[i] = LoadBigEndian(aBlock + 4 * i);

  uint32_t a = mState[0], b = mState[1], c = mState[2], d = mState[3], e = mState[4];

  SHA1_FIVE(SHA1_R0, 0);
  SHA1_FIVE(SHA1_R0, 5);
  SHA1_FIVE(SHA1_R0, 10);
  SHA1_R0(a, b, c, d, e, 15);
  SHA1_R1(e, a, b, c, d, 16);
  SHA1_R1(d, e, a, b, c, 17);
  SHA1_R1(c, d, e, a, b, 18);
  SHA1_R1(b, c, d, e, a, 19);

  SHA1_FIVE(SHA1_R2, 20);
  SHA1_FIVE(SHA1_R2, 25);
  SHA1_FIVE(SHA1_R2, 30);
  SHA1_FIVE(SHA1_R2, 35);

  SHA1_FIVE(SHA1_R3, 40);
  SHA1_FIVE(SHA1_R3, 45);
  SHA1_FIVE(SHA1_R3, 50);
  SHA1_FIVE(SHA1_R3, 55);

  SHA1_FIVE(SHA1_R4, 60);
  SHA1_FIVE(SHA1_R4, 65);
  SHA1_FIVE(SHA1_R4, 70);
  SHA1_FIVE(SHA1_R4, 75);

  mState[0] += a;
  mState[1] += b;
  mState[2] += c;
  mState[3] += d;
  mState[4] += e;
}

}  // namespace quenda
