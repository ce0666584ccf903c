// An unsigned 128-bit integer as two 64-bit halves: the exact product of two
// coefficients, and its truncating division by a 32-bit divisor. The
// compiler's 128-bit type does not exist on 32-bit x86.
#pragma once

#include <stdint.h>

#include "decimal/DecimalDigits.h"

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
    uint32_t remainder;
    if (high == 0) {
      low = decimal_digits::divideBySmall(low, d, &remainder);
      return *this;
    }
    // Four 32-bit limbs, most significant first; each step divides
    // (remainder * 2^32 + limb), whose quotient fits in 32 bits since the
    // remainder is below d.
    const uint32_t limb3 = uint32_t(high >> 32) / d;
    remainder = uint32_t(high >> 32) % d;
    const uint32_t limb2 = decimal_digits::divide64By32(remainder, uint32_t(high), d, &remainder);
    const uint32_t limb1 = decimal_digits::divide64By32(remainder, uint32_t(low >> 32), d, &remainder);
    const uint32_t limb0 = decimal_digits::divide64By32(remainder, uint32_t(low), d, &remainder);
    high = (uint64_t(limb3) << 32) | limb2;
    low = (uint64_t(limb1) << 32) | limb0;
    return *this;
  }

  // Divides by 10 as long as the high half is non-zero, truncating each
  // time, and returns how many times. Whole runs of divisions are done at
  // once (10^9, then 10^3) as long as they leave the high half non-zero,
  // which gives exactly the result of dividing by 10 one step at a time.
  int shortenToLowHalf() {
    int divisions = 0;
    static const struct {
      uint32_t divisor;
      int steps;
    } runs[] = {{1000000000u, 9}, {1000u, 3}, {10u, 1}};
    for (const auto& run : runs) {
      while (high != 0) {
        Wide128 shorter = *this;
        shorter.divideBy32(run.divisor);
        // A run that would reach a zero high half may overshoot; the next
        // shorter run takes over.
        if (shorter.high == 0 && run.steps != 1) break;
        *this = shorter;
        divisions += run.steps;
      }
    }
    return divisions;
  }
};

}  // namespace blink
