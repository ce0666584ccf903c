// Shared by the decimal fuzz targets: the invariants every record that the
// operations make must keep, and a record built from fuzz input.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include "decimal/Decimal.h"
#include "decimal/DecimalDigits.h"
#include "fuzz/FuzzCheck.h"

namespace decimal_fuzz {

using blink::Decimal;
using Record = Decimal::EncodedData;
using blink::decimal_digits::digitCount;
using blink::decimal_digits::powerOfTen;

// A normal record has 1 to 18 digits and an exponent within range; zeros,
// infinities and NaN have coefficient 0 and exponent 0; the sign is 0 or 1.
inline bool KeepsInvariants(const Decimal& decimal) {
  const Record& r = decimal.value();
  if (r.sign != Decimal::Positive && r.sign != Decimal::Negative) return false;
  switch (r.kind) {
    case Record::KindNormal:
      return r.coefficient >= 1 && r.coefficient <= Decimal::LargestCoefficient &&
             r.exponent >= Decimal::LowestExponent && r.exponent <= Decimal::HighestExponent;
    case Record::KindZero:
    case Record::KindInfinity:
    case Record::KindNaN:
      return r.coefficient == 0 && r.exponent == 0;
  }
  return false;
}

inline bool SameRecord(const Decimal& a, const Decimal& b) {
  const Record &x = a.value(), &y = b.value();
  return x.coefficient == y.coefficient && x.exponent == y.exponent && x.kind == y.kind &&
         x.sign == y.sign;
}

inline bool IsNaN(const Decimal& d) { return d.value().kind == Record::KindNaN; }
inline bool IsFinite(const Decimal& d) {
  return d.value().kind == Record::KindNormal || d.value().kind == Record::KindZero;
}

// A record that keeps the invariants, with the fuzzer choosing its fields.
// Coefficients near the 18-digit limit and exponents near the range's ends
// are as likely as any other.
inline Decimal ValidRecord(FuzzedDataProvider& provider) {
  Decimal::Sign sign = provider.ConsumeBool() ? Decimal::Negative : Decimal::Positive;
  switch (provider.ConsumeIntegralInRange<int>(0, 7)) {
    case 0: return Decimal::zero(sign);
    case 1: return Decimal::infinity(sign);
    case 2: return Decimal(Record{0, 0, Record::KindNaN, sign});
    default: break;
  }
  uint64_t coefficient = provider.ConsumeIntegralInRange<uint64_t>(1, Decimal::LargestCoefficient);
  // 0: any coefficient; otherwise one of at most that many digits.
  int digits = provider.ConsumeIntegralInRange<int>(0, 18);
  if (digits > 0) {
    const uint64_t limit = powerOfTen(digits);
    coefficient %= limit;
    if (coefficient == 0) coefficient = limit - 1;
  }
  int exponent = provider.ConsumeIntegralInRange<int>(Decimal::LowestExponent, Decimal::HighestExponent);
  return Decimal(Record{coefficient, int16_t(exponent), Record::KindNormal, sign});
}

}  // namespace decimal_fuzz
