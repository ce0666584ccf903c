// Randomised properties of blink::Decimal over many finite values: text
// round trips, exact sums undone, products divided back, and doubles
// through fromDouble and toDouble. The seed is fixed so a failure repeats.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <random>

#include <gtest/gtest.h>

#include "decimal/Decimal.h"
#include "decimal/DecimalDigits.h"
#include "decimal/tests/DecimalTestSupport.h"

namespace decimal_test {
namespace {

using blink::decimal_digits::digitCount;
using blink::decimal_digits::powerOfTen;

constexpr int kRounds = 20000;

class DecimalProperty : public ::testing::Test {
 protected:
  std::mt19937_64 random_{20261217};

  int Uniform(int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random_);
  }
  // A coefficient of exactly `digits` digits (1..18).
  uint64_t Coefficient(int digits) {
    const uint64_t low = powerOfTen(digits - 1);
    return std::uniform_int_distribution<uint64_t>(low, powerOfTen(digits) - 1)(random_);
  }
  Decimal::Sign AnySign() { return Uniform(0, 1) ? Decimal::Negative : Decimal::Positive; }
  Decimal Value(int digits, int exponent) {
    return Finite(AnySign(), Coefficient(digits), exponent);
  }
};

// One unit of the 18th significant digit of a finite non-zero value.
Decimal UnitOf18thDigit(const Decimal& a) {
  const int adjusted = a.value().exponent + digitCount(a.value().coefficient) - 1;
  return Decimal(Decimal::Positive, adjusted - 17, 1);
}

// The parser counts zeros after the point toward its 18 digits, so a plain
// display text below 0.01 can carry more digits than it reads back:
// 380385525824662 x 10^-19 prints as 0.0000380385525824662 and parses as
// 38038552582466 x 10^-18.
bool PlainTextFitsTheParser(const Decimal& a) {
  const int digits = digitCount(a.value().coefficient);
  const int adjusted = a.value().exponent + digits - 1;
  return !(adjusted < 0 && adjusted >= -6 && -adjusted - 1 + digits > 18);
}

TEST(DecimalTextRoundTrip, LeadingFractionZerosCostDigits) {
  const Decimal a = Pos(UINT64_C(380385525824662), -19);
  EXPECT_EQ(a.toString(), "0.0000380385525824662");
  EXPECT_EQ(Describe(Decimal::fromString(a.toString())), "+38038552582466e-18");
}

TEST_F(DecimalProperty, TextRoundTripOfAtMostFifteenDigits) {
  for (int i = 0; i < kRounds; ++i) {
    // Half of them near 1, where the plain and exponential forms meet.
    const int exponent = i % 2 ? Uniform(-1023, 1023) : Uniform(-25, 5);
    const Decimal a = Value(Uniform(1, 15), exponent);
    if (!PlainTextFitsTheParser(a)) continue;
    const Decimal back = Decimal::fromString(a.toString());
    ASSERT_TRUE(back == a) << Describe(a) << " -> " << a.toString() << " -> " << Describe(back);
  }
  // With a non-negative exponent every digit is shown.
  for (int i = 0; i < kRounds; ++i) {
    const Decimal a = Value(Uniform(16, 18), Uniform(0, 1023));
    const Decimal back = Decimal::fromString(a.toString());
    ASSERT_TRUE(back == a) << Describe(a) << " -> " << a.toString() << " -> " << Describe(back);
  }
}

TEST_F(DecimalProperty, SumMinusOperandIsExactWhenNoDigitIsDropped) {
  // Up to 8 digits and exponents at most 8 apart: the aligned coefficients
  // and the sum stay within 18 digits in both steps.
  for (int i = 0; i < kRounds; ++i) {
    const int exponent = Uniform(-1000, 1000);
    const Decimal a = Value(Uniform(1, 8), exponent);
    const Decimal b = Value(Uniform(1, 8), exponent + Uniform(-8, 8));
    const Decimal sum = a + b;
    ASSERT_TRUE(sum - b == a) << Describe(a) << " + " << Describe(b) << " = " << Describe(sum);
    ASSERT_TRUE(b + a == sum) << Describe(a) << " + " << Describe(b);
  }
}

TEST_F(DecimalProperty, ProductDividedBackStaysNearTheOperand) {
  for (int i = 0; i < kRounds; ++i) {
    const Decimal a = Value(Uniform(1, 18), Uniform(-500, 500));
    const Decimal b = Value(Uniform(1, 18), Uniform(-500, 500));
    const Decimal product = a * b;
    const Decimal back = product / b;
    const Decimal error = (back - a).abs();
    SCOPED_TRACE(Describe(a) + " * " + Describe(b) + " = " + Describe(product) + ", / b = " +
                 Describe(back));
    // An exact product comes back exactly.
    if (digitCount(a.value().coefficient) + digitCount(b.value().coefficient) <= 18) {
      ASSERT_TRUE(back == a);
      continue;
    }
    // Otherwise the product lost less than one unit of its last digit, which
    // the division scales by 1/|b|, and the quotient's last digit is
    // rounded. Relative to a that is within a unit of its 17th digit, not
    // of its 18th.
    const Decimal productUnit(Decimal::Positive, product.value().exponent, 1);
    const Decimal quotientUnit(Decimal::Positive, back.value().exponent, 1);
    const Decimal bound = productUnit / b.abs() + quotientUnit;
    ASSERT_TRUE(error <= bound) << Describe(error) << " > " << Describe(bound);
    ASSERT_TRUE(error <= UnitOf18thDigit(a) * Decimal(20)) << Describe(error);
  }
}

// 9.99999999999999999 * 1.01 truncates 10.09999999999999998|99 to 18
// digits; divided by 1.01 that is nine units of a's 18th digit below a.
// The quotient also stops at 17 digits once they are all nines.
TEST(DecimalProductTruncation, CanMoveTheQuotientSeveralUnits) {
  const Decimal a = Pos(UINT64_C(999999999999999999), -17);
  const Decimal b = Pos(101, -2);
  EXPECT_EQ(Describe(a * b), "+100999999999999999e-16");
  EXPECT_EQ(Describe(a * b / b), "+99999999999999999e-16");
  EXPECT_EQ(Describe(a - a * b / b), "+9e-17");
}

TEST_F(DecimalProperty, DoublesOfFifteenDigitsComeBackUnchanged) {
  char text[40];
  for (int i = 0; i < kRounds; ++i) {
    // A double read from a text of at most 15 significant digits.
    snprintf(text, sizeof text, "%s%llue%d", Uniform(0, 1) ? "-" : "",
             static_cast<unsigned long long>(Coefficient(Uniform(1, 15))), Uniform(-320, 290));
    const double x = strtod(text, nullptr);
    if (x == 0) continue;  // underflowed
    const Decimal d = Decimal::fromDouble(x);
    ASSERT_EQ(d.toDouble(), x) << text << " -> " << Describe(d);
  }
  // Doubles whose record has a non-negative exponent, from their bits.
  std::uniform_int_distribution<uint64_t> bits(0, UINT64_MAX);
  int checked = 0;
  while (checked < kRounds) {
    uint64_t pattern = bits(random_);
    double x;
    memcpy(&x, &pattern, sizeof x);
    if (!(x - x == 0)) continue;  // not finite
    const Decimal d = Decimal::fromDouble(x);
    if (d.value().kind != Decimal::EncodedData::KindNormal || d.value().exponent < 0) continue;
    ++checked;
    ASSERT_EQ(d.toDouble(), x) << Describe(d);
  }
}

}  // namespace
}  // namespace decimal_test
