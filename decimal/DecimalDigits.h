// Digit arithmetic on unsigned 64-bit coefficients, shared by the arithmetic
// and the text conversions of blink::Decimal.
//
// On 32-bit x86 every 64-bit division is a call into the run-time library,
// so the helpers here avoid them: powers of ten come from a table, digit
// counts from the bit length, and division by a 32-bit divisor is done as
// two 64-by-32-bit hardware divisions. Each gives exactly the result of the
// plain digit-by-digit formulation it replaces.
#pragma once

#include <stdint.h>

namespace blink {
namespace decimal_digits {

// 10^0 .. 10^19, every power of ten that fits in 64 bits.
constexpr uint64_t kPowersOfTen[20] = {
    UINT64_C(1),
    UINT64_C(10),
    UINT64_C(100),
    UINT64_C(1000),
    UINT64_C(10000),
    UINT64_C(100000),
    UINT64_C(1000000),
    UINT64_C(10000000),
    UINT64_C(100000000),
    UINT64_C(1000000000),
    UINT64_C(10000000000),
    UINT64_C(100000000000),
    UINT64_C(1000000000000),
    UINT64_C(10000000000000),
    UINT64_C(100000000000000),
    UINT64_C(1000000000000000),
    UINT64_C(10000000000000000),
    UINT64_C(100000000000000000),
    UINT64_C(1000000000000000000),
    UINT64_C(10000000000000000000),
};

// 10^n for 0 <= n <= 19.
inline uint64_t powerOfTen(int n) { return kPowersOfTen[n]; }

// The number of decimal digits of x: 0 for 0, at most 20.
inline int digitCount(uint64_t x) {
  if (x == 0) return 0;
  // bits * 1233 / 4096 is floor(bits * log10(2)) for bits <= 64: the
  // digit count of 2^(bits-1), which x's count equals or exceeds by one.
  const int bits = 64 - __builtin_clzll(x);
  const int estimate = (bits * 1233) >> 12;
  return estimate + (estimate == 20 || x < kPowersOfTen[estimate] ? 0 : 1);
}

// x * 10^n, 0 <= n <= 19; the callers keep the product below 2^64.
inline uint64_t timesPowerOfTen(uint64_t x, int n) { return x * powerOfTen(n); }

// (high * 2^32 + low) / d and its remainder, for high < d: one hardware
// division where there is one.
inline uint32_t divide64By32(uint32_t high, uint32_t low, uint32_t d, uint32_t* remainder) {
#if defined(__i386__) || defined(__x86_64__)
  uint32_t quotient, rest;
  __asm__("divl %4" : "=a"(quotient), "=d"(rest) : "a"(low), "d"(high), "rm"(d));
  *remainder = rest;
  return quotient;
#else
  const uint64_t n = (uint64_t(high) << 32) | low;
  *remainder = uint32_t(n % d);
  return uint32_t(n / d);
#endif
}

// x / d for a 32-bit d != 0, with the remainder.
inline uint64_t divideBySmall(uint64_t x, uint32_t d, uint32_t* remainder) {
  const uint32_t high = uint32_t(x >> 32);
  const uint32_t highQuotient = high / d;
  uint32_t rest;
  const uint32_t lowQuotient = divide64By32(high % d, uint32_t(x), d, &rest);
  *remainder = rest;
  return (uint64_t(highQuotient) << 32) | lowQuotient;
}

inline uint64_t divideBy10(uint64_t x, uint32_t* remainder) { return divideBySmall(x, 10, remainder); }

// x divided by 10 n times, truncating each time, for any n >= 0: the same as
// one division by 10^n, and 0 once n reaches 20.
inline uint64_t dropDigits(uint64_t x, int n) {
  if (n <= 0) return x;
  if (n >= 20) return 0;
  uint32_t unused;
  if (n <= 9) return divideBySmall(x, uint32_t(kPowersOfTen[n]), &unused);
  return x / kPowersOfTen[n];
}

}  // namespace decimal_digits
}  // namespace blink
