// Digit arithmetic on unsigned 64-bit coefficients, shared by the arithmetic
// and the text conversions of blink::Decimal. Every loop is bounded by the
// 20 digits a 64-bit value can have.
#pragma once

#include <stdint.h>

namespace blink {
namespace decimal_digits {

// The number of decimal digits of x: 0 for 0, at most 20.
inline int digitCount(uint64_t x) {
  int count = 0;
  uint64_t power = 1;
  // power runs through 1, 10, ..., 10^19; 10^19 is the last that fits.
  while (count < 20 && x >= power) {
    ++count;
    if (count == 20) break;
    power *= 10;
  }
  return count;
}

// 10^n for 0 <= n <= 19, by repeated squaring.
inline uint64_t powerOfTen(int n) {
  uint64_t result = 1;
  uint64_t square = 10;
  for (int bits = n; bits > 0; bits >>= 1) {
    if (bits & 1) result *= square;
    square *= square;  // wraps past 10^16, but is never used beyond n's top bit
  }
  return result;
}

// x * 10^n; the callers keep the product below 2^64.
inline uint64_t timesPowerOfTen(uint64_t x, int n) {
  return x * powerOfTen(n);
}

// x divided by 10 n times, truncating each time; stops once x is 0, so n may
// be as large as the exponent range.
inline uint64_t dropDigits(uint64_t x, int n) {
  for (; n > 0 && x != 0; --n) x /= 10;
  return x;
}

}  // namespace decimal_digits
}  // namespace blink
