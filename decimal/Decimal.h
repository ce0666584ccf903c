// blink::Decimal: an exact decimal floating-point number with an 18-digit
// coefficient, exported to the engine, which calls its members by symbol and
// receives every result by value.
//
// The record below crosses the library boundary: its field order and widths,
// the numeric codes of Kind and Sign, and every member's signature are part of
// the interface and must not change.
//
// Nothing here throws or reports an error: invalid operations give NaN,
// overflow an infinity, underflow a zero. Arithmetic runs on fixed-width
// integers only; the text conversions build standard strings, and the double
// conversions go through double-conversion.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace blink {

class Decimal {
 public:
  // Both enumerations are held as 32-bit integers; a record made through
  // Decimal(const EncodedData&) may carry any value in them.
  enum Sign : int32_t {
    Positive = 0,
    Negative = 1,
  };

  // The whole state of a Decimal. A KindNormal record's value is
  // (-1)^sign * coefficient * 10^exponent.
  //
  // Invariants of every record the operations make: KindNormal has
  // 1 <= coefficient <= LargestCoefficient and
  // LowestExponent <= exponent <= HighestExponent; KindZero, KindInfinity and
  // KindNaN have coefficient 0 and exponent 0 (zeros and infinities carry a
  // sign; no result depends on a NaN's sign). Decimal(const EncodedData&)
  // copies a record without checking any of this.
  //
  // One value has several records (1, 10 x 10^-1, ...): nothing strips
  // trailing zeros from a coefficient except toString, for display.
  struct EncodedData {
    enum Kind : int32_t {
      KindInfinity = 0,
      KindNormal = 1,
      KindNaN = 2,
      KindZero = 3,
    };

    uint64_t coefficient;
    int16_t exponent;
    Kind kind;
    Sign sign;
  };

  static constexpr int MaxDigits = 18;
  static constexpr uint64_t LargestCoefficient = UINT64_C(999999999999999999);
  static constexpr int LowestExponent = -1023;
  static constexpr int HighestExponent = 1023;

  // Two finite operands brought to a common exponent (alignOperands).
  // Both coefficients are below 10^18.
  struct AlignedCoefficients {
    uint64_t lhsCoefficient;
    uint64_t rhsCoefficient;
    int exponent;
  };

  // Exact: the sign of i, its magnitude as coefficient, exponent 0; 0 is +0.
  Decimal(int i);
  // The normalising constructor: every arithmetic result passes through it.
  // Zero coefficient gives zero(sign); exponent < LowestExponent gives a
  // zero, > HighestExponent an infinity (both tested before shortening);
  // then digits beyond the 18th are dropped (truncated) one by one, each
  // raising the exponent, and an exponent pushed past HighestExponent gives
  // an infinity.
  Decimal(Sign sign, int exponent, uint64_t coefficient);
  // Copies the record unchanged, without checking it.
  Decimal(const EncodedData& data);
  Decimal(const Decimal& other);
  Decimal& operator=(const Decimal& other);

  static Decimal infinity(Sign sign);
  static Decimal nan();  // sign Positive
  static Decimal zero(Sign sign);

  // Finite operands only. The operand with the larger exponent is scaled up
  // to at most 18 digits; digits the other would need below that are
  // truncated away.
  static AlignedCoefficients alignOperands(const Decimal& lhs, const Decimal& rhs);

  // Results are truncated to 18 digits, except the quotient, whose last
  // digit is rounded (an exact half rounds toward zero).
  Decimal operator+(const Decimal& rhs) const;
  Decimal operator-(const Decimal& rhs) const;
  Decimal operator*(const Decimal& rhs) const;
  Decimal operator/(const Decimal& rhs) const;

  Decimal& operator+=(const Decimal& rhs);
  Decimal& operator-=(const Decimal& rhs);
  Decimal& operator*=(const Decimal& rhs);
  Decimal& operator/=(const Decimal& rhs);

  // NaN is returned unchanged; anything else with its sign flipped.
  Decimal operator-() const;
  // Sign Positive, for every kind.
  Decimal abs() const;

  // Integral results with exponent 0; special values and values with
  // exponent >= 0 are returned unchanged. round() takes halves away from 0.
  Decimal ceil() const;
  Decimal floor() const;
  Decimal round() const;

  // this - trunc(this / rhs) * rhs: the sign of the dividend; an exact zero
  // remainder is +0.
  Decimal remainder(const Decimal& rhs) const;

  // this - rhs, reduced for infinities to +-1 and for zeros to +0; NaN and
  // finite differences are returned as they are.
  Decimal compareTo(const Decimal& rhs) const;

  bool operator==(const Decimal& rhs) const;
  bool operator!=(const Decimal& rhs) const;
  bool operator<(const Decimal& rhs) const;
  bool operator<=(const Decimal& rhs) const;
  bool operator>(const Decimal& rhs) const;
  bool operator>=(const Decimal& rhs) const;

  // Text: an optional sign, digits with at most one point, an optional
  // exponent. Malformed text gives NaN; out-of-range text a zero or an
  // infinity.
  static Decimal fromString(const std::string& text);
  // Shortest display text: at most 15 significant digits when the exponent
  // is negative, exponential notation outside 1e-6 .. the integer digits.
  std::string toString() const;
  // toString() copied into buffer[0..length) with a NUL; false when it was
  // cut to length - 1 characters. length must be at least 1.
  bool toString(char* buffer, unsigned int length) const;
  // Through the double's shortest round-trip text, keeping all its digits.
  static Decimal fromDouble(double value);
  // The double nearest to the display text; NaN for a finite value beyond
  // the double range.
  double toDouble() const;

  const EncodedData& value() const { return m_data; }

 private:
  EncodedData m_data;
};

}  // namespace blink
