// blink::Decimal construction, arithmetic, rounding and comparison. Every
// path works on fixed-width integers: no heap, no floating point, and loops
// bounded by digit counts.
#include "decimal/Decimal.h"

#include <stddef.h>

#include "decimal/DecimalDigits.h"
#include "decimal/Wide128.h"

namespace blink {

// The record crosses the library boundary with exactly this layout.
static_assert(offsetof(Decimal::EncodedData, coefficient) == 0, "record layout");
static_assert(offsetof(Decimal::EncodedData, exponent) == 8, "record layout");
static_assert(offsetof(Decimal::EncodedData, kind) == 12, "record layout");
static_assert(offsetof(Decimal::EncodedData, sign) == 16, "record layout");
static_assert(sizeof(Decimal::EncodedData) == 20, "record layout");
static_assert(sizeof(Decimal) == sizeof(Decimal::EncodedData), "a Decimal is its record");

using namespace decimal_digits;
using Kind = Decimal::EncodedData::Kind;

namespace {

// Outcome of the special-value screen that the four operators run first.
enum class SpecialCase { BothFinite, BothInfinite, NaNOperand, LeftInfinite, RightInfinite };

Decimal::EncodedData makeRecord(Kind kind, Decimal::Sign sign) {
  return Decimal::EncodedData{0, 0, kind, sign};
}

Decimal::Sign invertSign(Decimal::Sign sign) {
  return sign == Decimal::Negative ? Decimal::Positive : Decimal::Negative;
}

// Positive when the sign fields agree; taken from operands of any kind.
Decimal::Sign resultSign(const Decimal& lhs, const Decimal& rhs) {
  return lhs.value().sign == rhs.value().sign ? Decimal::Positive : Decimal::Negative;
}

bool isKind(const Decimal& d, Kind kind) { return d.value().kind == kind; }

bool isSpecial(const Decimal& d) {
  return isKind(d, Kind::KindNaN) || isKind(d, Kind::KindInfinity);
}

bool isSameRecord(const Decimal& lhs, const Decimal& rhs) {
  const Decimal::EncodedData& l = lhs.value();
  const Decimal::EncodedData& r = rhs.value();
  return l.coefficient == r.coefficient && l.exponent == r.exponent && l.kind == r.kind &&
         l.sign == r.sign;
}

// Run first by the four operators. A NaN operand is the result itself,
// lhs before rhs.
SpecialCase screenSpecialValues(const Decimal& lhs, const Decimal& rhs, Decimal* nanOperand) {
  if (isKind(lhs, Kind::KindNaN)) {
    *nanOperand = lhs;
    return SpecialCase::NaNOperand;
  }
  if (isKind(rhs, Kind::KindNaN)) {
    *nanOperand = rhs;
    return SpecialCase::NaNOperand;
  }
  if (isKind(lhs, Kind::KindInfinity))
    return isKind(rhs, Kind::KindInfinity) ? SpecialCase::BothInfinite : SpecialCase::LeftInfinite;
  if (isKind(rhs, Kind::KindInfinity)) return SpecialCase::RightInfinite;
  return SpecialCase::BothFinite;
}

enum class Operation { Add, Subtract, Multiply, Divide };

// The four operators' results when an operand is NaN or infinite: false
// when both are finite, else true with *result set.
bool specialValueResult(Operation operation, const Decimal& lhs, const Decimal& rhs,
                        Decimal* result) {
  const SpecialCase outcome = screenSpecialValues(lhs, rhs, result);
  if (outcome == SpecialCase::BothFinite) return false;
  if (outcome == SpecialCase::NaNOperand) return true;
  const bool sameSigns = lhs.value().sign == rhs.value().sign;
  const Decimal::Sign sign = resultSign(lhs, rhs);
  switch (operation) {
    case Operation::Add:
      if (outcome == SpecialCase::BothInfinite) *result = sameSigns ? lhs : Decimal::nan();
      else *result = outcome == SpecialCase::LeftInfinite ? lhs : rhs;
      break;
    case Operation::Subtract:
      if (outcome == SpecialCase::BothInfinite) *result = sameSigns ? Decimal::nan() : lhs;
      else if (outcome == SpecialCase::LeftInfinite) *result = lhs;
      else *result = Decimal::infinity(invertSign(rhs.value().sign));
      break;
    case Operation::Multiply: {
      // Zero times infinity has no value.
      const bool zeroOperand = (outcome == SpecialCase::LeftInfinite && isKind(rhs, Kind::KindZero)) ||
                               (outcome == SpecialCase::RightInfinite && isKind(lhs, Kind::KindZero));
      *result = zeroOperand ? Decimal::nan() : Decimal::infinity(sign);
      break;
    }
    case Operation::Divide:
      if (outcome == SpecialCase::BothInfinite) *result = Decimal::nan();
      else if (outcome == SpecialCase::LeftInfinite) *result = Decimal::infinity(sign);
      else *result = Decimal::zero(sign);
      break;
  }
  return true;
}

// A wrapped 64-bit sum or difference of aligned coefficients read as signed:
// non-negative keeps lhs's sign, negative takes the other sign and the
// magnitude. The aligned coefficients are below 10^18, so the true result
// lies well inside the signed range.
Decimal signedResult(Decimal::Sign lhsSign, int exponent, uint64_t r) {
  if ((r >> 63) == 0) return Decimal(lhsSign, exponent, r);
  return Decimal(invertSign(lhsSign), exponent, 0 - r);
}

// Quotient digits of remainder / divisor for one divisor, when the quotient
// is below 16: exact for a divisor of up to 28 bits, which divides in 32
// bits; for a wider one a lower bound short by at most two, from the
// divisor's top 28 bits rounded up and the remainder shifted alike (it
// stays below 2^32).
class QuotientDigitEstimate {
 public:
  explicit QuotientDigitEstimate(uint64_t divisor) {
    const int bits = 64 - __builtin_clzll(divisor);
    m_shift = bits > 28 ? bits - 28 : 0;
    m_divisor = uint32_t(divisor >> m_shift) + (m_shift ? 1 : 0);
  }
  uint32_t operator()(uint64_t remainder) const { return uint32_t(remainder >> m_shift) / m_divisor; }

 private:
  int m_shift;
  uint32_t m_divisor;
};

// Whether the last n digits of m are not all zeros. n is at most 18 for
// records within the invariants; a 20-digit coefficient (only through the
// record constructor) may have n = 20.
bool hasFractionDigits(uint64_t m, int n) { return n >= 20 || m % powerOfTen(n) != 0; }

}  // namespace

Decimal::Decimal(int i) {
  if (i == 0) {
    m_data = makeRecord(EncodedData::KindZero, Positive);
    return;
  }
  // Widen before negating: -2147483648 has no positive int.
  const int64_t wide = i;
  m_data = EncodedData{uint64_t(wide < 0 ? -wide : wide), 0, EncodedData::KindNormal,
                       wide < 0 ? Negative : Positive};
}

Decimal::Decimal(Sign sign, int exponent, uint64_t coefficient) {
  // The range tests look at the exponent as given, before any shortening.
  if (coefficient == 0 || exponent < LowestExponent) {
    m_data = makeRecord(EncodedData::KindZero, sign);
    return;
  }
  if (exponent > HighestExponent) {
    m_data = makeRecord(EncodedData::KindInfinity, sign);
    return;
  }
  // At most two digits to drop: 2^64 has 20.
  while (coefficient > LargestCoefficient) {
    uint32_t dropped;
    coefficient = divideBy10(coefficient, &dropped);
    ++exponent;
  }
  if (exponent > HighestExponent) {
    m_data = makeRecord(EncodedData::KindInfinity, sign);
    return;
  }
  m_data = EncodedData{coefficient, int16_t(exponent), EncodedData::KindNormal, sign};
}

Decimal::Decimal(const EncodedData& data) : m_data(data) {}

Decimal::Decimal(const Decimal& other) : m_data(other.m_data) {}

Decimal& Decimal::operator=(const Decimal& other) {
  m_data = other.m_data;
  return *this;
}

Decimal Decimal::infinity(Sign sign) { return Decimal(makeRecord(EncodedData::KindInfinity, sign)); }

Decimal Decimal::nan() { return Decimal(makeRecord(EncodedData::KindNaN, Positive)); }

Decimal Decimal::zero(Sign sign) { return Decimal(makeRecord(EncodedData::KindZero, sign)); }

Decimal::AlignedCoefficients Decimal::alignOperands(const Decimal& lhs, const Decimal& rhs) {
  const int lhsExponent = lhs.m_data.exponent;
  const int rhsExponent = rhs.m_data.exponent;
  uint64_t lhsCoefficient = lhs.m_data.coefficient;
  uint64_t rhsCoefficient = rhs.m_data.coefficient;
  int exponent = lhsExponent < rhsExponent ? lhsExponent : rhsExponent;

  // Scale the coefficient with the larger exponent up as far as 18 digits
  // allow; what the shift still lacks is cut off the other coefficient.
  // `larger` and `smaller` name the two coefficients by their exponents.
  uint64_t* larger = nullptr;
  uint64_t* smaller = nullptr;
  if (lhsExponent > rhsExponent && lhsCoefficient != 0) {
    larger = &lhsCoefficient;
    smaller = &rhsCoefficient;
  } else if (rhsExponent > lhsExponent && rhsCoefficient != 0) {
    larger = &rhsCoefficient;
    smaller = &lhsCoefficient;
  }
  if (larger) {
    const int shift = lhsExponent > rhsExponent ? lhsExponent - rhsExponent : rhsExponent - lhsExponent;
    const int digits = digitCount(*larger);
    const int overflow = digits + shift - MaxDigits;
    if (overflow <= 0) {
      *larger = timesPowerOfTen(*larger, shift);
    } else {
      // A record beyond 18 digits (only through the record constructor) is
      // left as it is rather than scaled by a negative power.
      if (digits < MaxDigits) *larger = timesPowerOfTen(*larger, MaxDigits - digits);
      *smaller = dropDigits(*smaller, overflow);
      exponent += overflow;
    }
  }
  return AlignedCoefficients{lhsCoefficient, rhsCoefficient, exponent};
}

Decimal Decimal::operator+(const Decimal& rhs) const {
  const Decimal& lhs = *this;
  Decimal special = nan();
  if (specialValueResult(Operation::Add, lhs, rhs, &special)) return special;
  const AlignedCoefficients aligned = alignOperands(lhs, rhs);
  const uint64_t r = lhs.m_data.sign == rhs.m_data.sign
                         ? aligned.lhsCoefficient + aligned.rhsCoefficient
                         : aligned.lhsCoefficient - aligned.rhsCoefficient;
  // x + (-x) is +0 in either order.
  if (lhs.m_data.sign == Negative && rhs.m_data.sign == Positive && r == 0)
    return Decimal(Positive, aligned.exponent, 0);
  return signedResult(lhs.m_data.sign, aligned.exponent, r);
}

Decimal Decimal::operator-(const Decimal& rhs) const {
  const Decimal& lhs = *this;
  Decimal special = nan();
  if (specialValueResult(Operation::Subtract, lhs, rhs, &special)) return special;
  const AlignedCoefficients aligned = alignOperands(lhs, rhs);
  const uint64_t r = lhs.m_data.sign == rhs.m_data.sign
                         ? aligned.lhsCoefficient - aligned.rhsCoefficient
                         : aligned.lhsCoefficient + aligned.rhsCoefficient;
  // x - x is +0 for negative x as well.
  if (lhs.m_data.sign == Negative && rhs.m_data.sign == Negative && r == 0)
    return Decimal(Positive, aligned.exponent, 0);
  return signedResult(lhs.m_data.sign, aligned.exponent, r);
}

Decimal Decimal::operator*(const Decimal& rhs) const {
  const Decimal& lhs = *this;
  const Sign sign = resultSign(lhs, rhs);
  Decimal special = nan();
  if (specialValueResult(Operation::Multiply, lhs, rhs, &special)) return special;
  // The exponent may leave the range here; the normalising constructor
  // decides. The exact product is truncated by tens until it fits in 64
  // bits (at most 17 times for coefficients below 10^18).
  Wide128 product = Wide128::multiplyFull(lhs.m_data.coefficient, rhs.m_data.coefficient);
  const int exponent = lhs.m_data.exponent + rhs.m_data.exponent + product.shortenToLowHalf();
  return Decimal(sign, exponent, product.low);
}

Decimal Decimal::operator/(const Decimal& rhs) const {
  const Decimal& lhs = *this;
  const Sign sign = resultSign(lhs, rhs);
  Decimal special = nan();
  if (specialValueResult(Operation::Divide, lhs, rhs, &special)) return special;
  // A zero coefficient in a KindNormal record can only come through the
  // record constructor; it divides like a zero rather than trapping or
  // looping.
  const uint64_t divisor = rhs.m_data.coefficient;
  const bool zeroDividend = isKind(lhs, EncodedData::KindZero) || lhs.m_data.coefficient == 0;
  if (isKind(rhs, EncodedData::KindZero) || divisor == 0) return zeroDividend ? nan() : infinity(sign);

  int exponent = lhs.m_data.exponent - rhs.m_data.exponent;
  if (zeroDividend) return Decimal(sign, exponent, 0);
  // A coefficient beyond 18 digits (again only through the record
  // constructor) would let remainder * 10 wrap: such operands are
  // shortened first.
  if (lhs.m_data.coefficient > LargestCoefficient || divisor > LargestCoefficient) {
    return Decimal(lhs.m_data.sign, lhs.m_data.exponent, lhs.m_data.coefficient) /
           Decimal(rhs.m_data.sign, rhs.m_data.exponent, divisor);
  }

  // Long division, one quotient digit position per multiplication by ten.
  // rem < divisor < 10^18 before each multiplication, so rem stays in 64
  // bits; q gains a digit each time, so the loop ends within 19 positions
  // after the first non-zero quotient digit (and 19 before it).
  constexpr uint64_t LargestBeforeLastDigit = UINT64_C(99999999999999999);  // 10^17 - 1
  const QuotientDigitEstimate estimateDigit(divisor);
  uint64_t remainder = lhs.m_data.coefficient;
  uint64_t quotient = 0;
  for (;;) {
    while (remainder < divisor && quotient < LargestBeforeLastDigit) {
      remainder *= 10;
      quotient *= 10;
      --exponent;
    }
    if (remainder < divisor) break;
    // Past the first pass remainder < 10 * divisor: the digit is estimated
    // from the top bits and corrected. Only a first remainder far above the
    // divisor needs a 64-bit division.
    uint64_t step, rest;
    if ((remainder >> 4) < divisor) {
      uint32_t digit = estimateDigit(remainder);
      rest = remainder - digit * divisor;
      while (rest >= divisor) {  // at most two corrections
        rest -= divisor;
        ++digit;
      }
      step = digit;
    } else {
      step = remainder / divisor;
      rest = remainder % divisor;
    }
    if (quotient > LargestCoefficient - step) break;
    quotient += step;
    remainder = rest;
    if (remainder == 0) return Decimal(sign, exponent, quotient);
  }
  // An exact half is dropped; leaving on a full quotient (remainder >=
  // divisor) always rounds up. (Operands within the invariants never
  // leave that way: a quotient below 10^17 - 1 gains at most a digit of
  // at most 9 after its last multiplication by ten.)
  if (remainder > divisor / 2) ++quotient;
  return Decimal(sign, exponent, quotient);
}

Decimal& Decimal::operator+=(const Decimal& rhs) { return *this = *this + rhs; }
Decimal& Decimal::operator-=(const Decimal& rhs) { return *this = *this - rhs; }
Decimal& Decimal::operator*=(const Decimal& rhs) { return *this = *this * rhs; }
Decimal& Decimal::operator/=(const Decimal& rhs) { return *this = *this / rhs; }

Decimal Decimal::operator-() const {
  if (isKind(*this, EncodedData::KindNaN)) return *this;
  Decimal result = *this;
  result.m_data.sign = invertSign(m_data.sign);
  return result;
}

Decimal Decimal::abs() const {
  Decimal result = *this;
  result.m_data.sign = Positive;
  return result;
}

// ceil, floor and round share the unchanged cases; below, n (the number of
// fraction digits) is positive and the coefficient has d digits. Their short
// paths differ on purpose: ceil's is taken when d <= n, floor's and round's
// when d < n.
Decimal Decimal::ceil() const {
  if (isSpecial(*this) || m_data.exponent >= 0) return *this;
  const uint64_t m = m_data.coefficient;
  const int n = -m_data.exponent;
  if (digitCount(m) <= n) return m_data.sign == Positive ? Decimal(1) : zero(Positive);
  uint64_t q = dropDigits(m, n);
  if (m_data.sign == Positive && hasFractionDigits(m, n)) ++q;
  return Decimal(m_data.sign, 0, q);
}

Decimal Decimal::floor() const {
  if (isSpecial(*this) || m_data.exponent >= 0) return *this;
  const uint64_t m = m_data.coefficient;
  const int n = -m_data.exponent;
  if (digitCount(m) < n) return m_data.sign == Positive ? zero(Positive) : Decimal(-1);
  uint64_t q = dropDigits(m, n);
  if (m_data.sign == Negative && hasFractionDigits(m, n)) ++q;
  return Decimal(m_data.sign, 0, q);
}

Decimal Decimal::round() const {
  if (isSpecial(*this) || m_data.exponent >= 0) return *this;
  const uint64_t m = m_data.coefficient;
  const int n = -m_data.exponent;
  if (digitCount(m) < n) return zero(Positive);
  // Keep one fraction digit to decide by; halves go away from zero.
  uint64_t q = dropDigits(m, n - 1);
  if (q % 10 >= 5) q += 10;
  return Decimal(m_data.sign, 0, q / 10);
}

Decimal Decimal::remainder(const Decimal& rhs) const {
  const Decimal quotient = *this / rhs;
  if (isSpecial(quotient)) return quotient;
  const Decimal truncated =
      quotient.m_data.sign == Negative ? quotient.ceil() : quotient.floor();
  return *this - truncated * rhs;
}

Decimal Decimal::compareTo(const Decimal& rhs) const {
  const Decimal difference = *this - rhs;
  switch (difference.m_data.kind) {
    case EncodedData::KindInfinity:
      return difference.m_data.sign == Negative ? Decimal(-1) : Decimal(1);
    case EncodedData::KindNaN:
    case EncodedData::KindNormal:
      return difference;
    case EncodedData::KindZero:
      return zero(Positive);
  }
  return nan();
}

namespace {

// Where lhs stands against rhs for the comparison operators, tried left to
// right: a NaN operand, the very same record, then ord = lhs.compareTo(rhs):
// NaN (Indeterminate), zero, its sign. So +infinity == +infinity (same
// record) while +infinity < +infinity is false (ord is NaN), and NaN != NaN.
enum class Ordering { NaNOperand, SameRecord, Indeterminate, Less, Equal, Greater };

Ordering ordering(const Decimal& lhs, const Decimal& rhs) {
  if (isKind(lhs, Kind::KindNaN) || isKind(rhs, Kind::KindNaN)) return Ordering::NaNOperand;
  if (isSameRecord(lhs, rhs)) return Ordering::SameRecord;
  const Decimal ord = lhs.compareTo(rhs);
  if (isKind(ord, Kind::KindNaN)) return Ordering::Indeterminate;
  if (isKind(ord, Kind::KindZero)) return Ordering::Equal;
  return ord.value().sign == Decimal::Negative ? Ordering::Less : Ordering::Greater;
}

bool isEqualOrSame(Ordering o) { return o == Ordering::Equal || o == Ordering::SameRecord; }

}  // namespace

bool Decimal::operator==(const Decimal& rhs) const { return isEqualOrSame(ordering(*this, rhs)); }

// Only a NaN operand or a strict order makes two decimals differ: an
// indeterminate ord leaves them neither equal nor different.
bool Decimal::operator!=(const Decimal& rhs) const {
  const Ordering o = ordering(*this, rhs);
  return o == Ordering::NaNOperand || o == Ordering::Less || o == Ordering::Greater;
}

bool Decimal::operator<(const Decimal& rhs) const { return ordering(*this, rhs) == Ordering::Less; }

bool Decimal::operator<=(const Decimal& rhs) const {
  const Ordering o = ordering(*this, rhs);
  return o == Ordering::Less || isEqualOrSame(o);
}

bool Decimal::operator>(const Decimal& rhs) const {
  return ordering(*this, rhs) == Ordering::Greater;
}

bool Decimal::operator>=(const Decimal& rhs) const {
  const Ordering o = ordering(*this, rhs);
  return o == Ordering::Greater || isEqualOrSame(o);
}

}  // namespace blink
