// Shorthands for the decimal tests: records written as literals, and a
// readable description of a record so that a mismatch shows all four fields.
#pragma once

#include <stdio.h>

#include <string>

#include "decimal/Decimal.h"

namespace decimal_test {

using blink::Decimal;
using Record = Decimal::EncodedData;

inline Decimal Finite(Decimal::Sign sign, uint64_t coefficient, int exponent) {
  return Decimal(Record{coefficient, int16_t(exponent), Record::KindNormal, sign});
}
// coefficient x 10^exponent, positive or negative.
inline Decimal Pos(uint64_t coefficient, int exponent = 0) {
  return Finite(Decimal::Positive, coefficient, exponent);
}
inline Decimal Neg(uint64_t coefficient, int exponent = 0) {
  return Finite(Decimal::Negative, coefficient, exponent);
}
inline Decimal PosZero() { return Decimal::zero(Decimal::Positive); }
inline Decimal NegZero() { return Decimal::zero(Decimal::Negative); }
inline Decimal PosInf() { return Decimal::infinity(Decimal::Positive); }
inline Decimal NegInf() { return Decimal::infinity(Decimal::Negative); }
inline Decimal NaN() { return Decimal::nan(); }
inline Decimal NegativeNaN() { return Decimal(Record{0, 0, Record::KindNaN, Decimal::Negative}); }

// "+125e-3", "-0", "+Infinity", "+NaN"; a record breaking the invariants
// shows its raw fields.
inline std::string Describe(const Decimal& d) {
  const Record& r = d.value();
  const char* sign = r.sign == Decimal::Negative ? "-" : "+";
  char text[96];
  if (r.kind == Record::KindNormal) {
    snprintf(text, sizeof text, "%s%llue%d", sign, static_cast<unsigned long long>(r.coefficient),
             int(r.exponent));
    return text;
  }
  const char* name = r.kind == Record::KindZero       ? "0"
                     : r.kind == Record::KindInfinity ? "Infinity"
                     : r.kind == Record::KindNaN      ? "NaN"
                                                      : "?";
  if (r.coefficient != 0 || r.exponent != 0 || name[0] == '?') {
    snprintf(text, sizeof text, "%s%s{kind %d, %llu, %d}", sign, name, int(r.kind),
             static_cast<unsigned long long>(r.coefficient), int(r.exponent));
    return text;
  }
  return std::string(sign) + name;
}

}  // namespace decimal_test
