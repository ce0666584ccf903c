// HashBytes, one serial multiply chain over the input, and the float-range
// test.
#include "services/Hashing.h"

#include <string.h>

namespace quenda {

namespace {

const uint32_t kGoldenRatio = 0x9E3779B9;

inline uint32_t Mix(uint32_t aHash, uint32_t aValue) {
  return (((aHash << 5) | (aHash >> 27)) ^ aValue) * kGoldenRatio;
}

}  // namespace

uint32_t HashBytes(const void* aBytes, size_t aLength) {
  const uint8_t* bytes = static_cast<const uint8_t*>(aBytes);
  uint32_t hash = 0;
  size_t words = aLength & ~size_t(3);
  for (size_t i = 0; i < words; i += 4) {
    uint32_t word;
    memcpy(&word, bytes + i, sizeof word);  // native order, any alignment
    hash = Mix(Mix(hash, word), sizeof word);
  }
  for (size_t i = words; i < aLength; i++) {
    hash = Mix(hash, uint32_t(int32_t(int8_t(bytes[i]))));
  }
  return hash;
}

bool IsFloat32Representable(double aValue) {
  // Round to nearest on the way down; NaN compares unequal to itself.
  return double(float(aValue)) == aValue;
}

}  // namespace quenda
