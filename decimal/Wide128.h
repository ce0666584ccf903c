// An unsigned 128-bit integer as two 64-bit halves: the exact product of two
// coefficients, and its truncating division by a 32-bit divisor. The
// compiler's 128-bit type does not exist on 32-bit x86.
#pragma once

#include <stdint.h>

namespace blink {

struct Wide128 {
  uint64_t high;
  uint64_t low;

  // The high half of a * b, from the four 32 x 32-bit partial products and
  // their carries.
  static uint64_t multiplyHigh(uint64_t a, uint64_t b) {
    const uint64_t aLow = uint32_t(a), aHigh = a >> 32;
    const uint64_t bLow = uint32_t(b), bHigh = b >> 32;
    const uint64_t lowLow = aLow * bLow;
    const uint64_t lowHigh = aLow * bHigh;
    const uint64_t highLow = aHigh * bLow;
    const uint64_t highHigh = aHigh * bHigh;
    // Bits 32..95 of the middle column; none of these sums can overflow.
    const uint64_t middle = (lowLow >> 32) + uint32_t(lowHigh) + uint32_t(highLow);
    return highHigh + (lowHigh >> 32) + (highLow >> 32) + (middle >> 32);
  }

  // The exact product a * b.
  static Wide128 multiplyFull(uint64_t a, uint64_t b) {
    return Wide128{multiplyHigh(a, b), a * b};
  }

  // Divides in place by d (d != 0), truncating; returns *this.
  Wide128& divideBy32(uint32_t d) {
    if (high == 0) {
      low /= d;
      return *this;
    }
    // Four 32-bit limbs, most significant first; each step divides
    // (remainder * 2^32 + limb), which stays below d * 2^32.
    uint32_t limbs[4] = {uint32_t(high >> 32), uint32_t(high), uint32_t(low >> 32),
                         uint32_t(low)};
    uint64_t remainder = 0;
    for (uint32_t& limb : limbs) {
      const uint64_t part = (remainder << 32) | limb;
      limb = uint32_t(part / d);
      remainder = part % d;
    }
    high = (uint64_t(limbs[0]) << 32) | limbs[1];
    low = (uint64_t(limbs[2]) << 32) | limbs[3];
    return *this;
  }
};

}  // namespace blink
