// blink::Decimal construction, arithmetic, rounding and comparison, as
// tables of operands and the exact record each operation must give.
#include <gtest/gtest.h>

#include "decimal/Decimal.h"
#include "decimal/Wide128.h"
#include "decimal/tests/DecimalTestSupport.h"

namespace decimal_test {
namespace {

// The largest coefficient of 18 digits, 10^18 - 1. It sits at the edge of several rules: adding it
// to itself needs a 19th digit, aligning cannot scale it up any further, and at exponent 1023 it
// is the largest finite magnitude.
constexpr uint64_t kLargest = UINT64_C(999999999999999999);

// The rows fix the order of the constructor's steps. A zero coefficient gives a zero whatever the
// exponent, then the exponent is tested against -1023..1023, then digits past the 18th are
// dropped, and each one raises the exponent, which can still pass 1023 and give infinity.
// Underflow here keeps the sign, so -1e-1024 becomes -0, while fromString makes its own test first
// and returns +0 for an exponent that is too low.
TEST(DecimalConstruction, NormalisingConstructorAppliesRangeThenTruncates) {
  struct Case {
    Decimal::Sign sign;
    int exponent;
    uint64_t coefficient;
    Decimal expected;
  } cases[] = {
      {Decimal::Positive, 5, 0, PosZero()},
      {Decimal::Negative, -2000, 0, NegZero()},
      {Decimal::Negative, 2000, 7, NegInf()},
      {Decimal::Positive, -1024, 1, PosZero()},
      {Decimal::Negative, -1024, 1, NegZero()},
      {Decimal::Positive, -1023, 1, Pos(1, -1023)},
      {Decimal::Positive, 1023, kLargest, Pos(kLargest, 1023)},
      {Decimal::Positive, 1024, 1, PosInf()},
      // 10^19: two dropped digits raise the exponent to 1025.
      {Decimal::Positive, 1023, UINT64_C(10000000000000000000), PosInf()},
      // 19 digits at 1023: one dropped digit gives 1024.
      {Decimal::Negative, 1023, UINT64_C(1000000000000000000), NegInf()},
      {Decimal::Positive, 1022, UINT64_C(1000000000000000000), Pos(UINT64_C(100000000000000000), 1023)},
      // The digits 9 and 0 are dropped, not rounded.
      {Decimal::Positive, 0, UINT64_C(12345678901234567890), Pos(UINT64_C(123456789012345678), 2)},
      {Decimal::Negative, 0, UINT64_C(18446744073709551615), Neg(UINT64_C(184467440737095516), 2)},
      // The range test sees the exponent before shortening.
      {Decimal::Positive, -1024, UINT64_C(12345678901234567890), PosZero()},
      {Decimal::Positive, -1023, UINT64_C(12345678901234567890), Pos(UINT64_C(123456789012345678), -1021)},
  };
  for (const Case& c : cases) {
    // Records are compared by their description, not with ==, which would let 1e0 pass for 10e-1.
    // A wrong exponent or a wrong sign of zero therefore fails the test even where the value is
    // equal.
    EXPECT_EQ(Describe(Decimal(c.sign, c.exponent, c.coefficient)), Describe(c.expected))
        << c.coefficient << "e" << c.exponent;
  }
}

// A zero is described without an exponent, which tells a record of the zero kind from a normal
// record whose coefficient happens to be 0.
TEST(DecimalConstruction, FromIntAndStaticValues) {
  EXPECT_EQ(Describe(Decimal(0)), "+0");
  EXPECT_EQ(Describe(Decimal(7)), "+7e0");
  EXPECT_EQ(Describe(Decimal(-1)), "-1e0");
  EXPECT_EQ(Describe(Decimal(2147483647)), "+2147483647e0");
  // The lowest int is written as a subtraction because 2147483648 is no int literal. Its magnitude
  // does not fit an int either, so the constructor must widen or go unsigned before it negates.
  EXPECT_EQ(Describe(Decimal(-2147483647 - 1)), "-2147483648e0");
  EXPECT_EQ(Describe(Decimal::nan()), "+NaN");
  EXPECT_EQ(Describe(Decimal::infinity(Decimal::Negative)), "-Infinity");
  EXPECT_EQ(Describe(Decimal::zero(Decimal::Negative)), "-0");

  // The record constructor keeps even a record that breaks the invariants.
  const Record odd{0, 12, Record::KindNormal, Decimal::Negative};
  Decimal copied(odd);
  // Had the constructor or the copy normalised the record, this would read "-0". The exponent 12
  // and the normal kind survive both the copy and the assignment below.
  EXPECT_EQ(Describe(copied), "-0e12");
  Decimal assigned(1);
  Decimal& result = (assigned = copied);
  EXPECT_EQ(&result, &assigned);
  EXPECT_EQ(Describe(assigned), "-0e12");
}

// Name() uses these values as indexes, so the order here and the order of its strings must change
// together.
enum class Op { Add, Sub, Mul, Div, Rem };

// Turns an operator into data, so that one table can mix operations. The remainder has no operator
// and goes through the member function.
Decimal Apply(Op op, const Decimal& a, const Decimal& b) {
  switch (op) {
    case Op::Add: return a + b;
    case Op::Sub: return a - b;
    case Op::Mul: return a * b;
    case Op::Div: return a / b;
    case Op::Rem: return a.remainder(b);
  }
  // Reached only with a value outside the enumeration; each listed operator returns from the
  // switch.
  return Decimal::nan();
}

const char* Name(Op op) {
  static const char* const names[] = {"+", "-", "*", "/", "rem"};
  return names[int(op)];
}

// One row of a table: lhs op rhs must give exactly the record expected, including its exponent and
// the sign of a zero.
struct BinaryCase {
  Op op;
  Decimal lhs;
  Decimal rhs;
  Decimal expected;
};

// A failed row does not end the loop, since EXPECT_EQ records the failure and goes on. The message
// names both operands and the operator, because the line reported is the same for every row.
void ExpectAll(const std::vector<BinaryCase>& cases) {
  for (const BinaryCase& c : cases) {
    EXPECT_EQ(Describe(Apply(c.op, c.lhs, c.rhs)), Describe(c.expected))
        << Describe(c.lhs) << " " << Name(c.op) << " " << Describe(c.rhs);
  }
}

// Products and quotients take their sign from both operands, even when one is a zero: Infinity /
// -0 is -Infinity and -5 / Infinity is -0. The forms without a value, such as Infinity - Infinity,
// Infinity * 0 and 0 / 0, give NaN, while a non-zero number divided by zero gives an infinity.
TEST(DecimalArithmetic, SpecialValueResultsOfEveryOperator) {
  const Decimal five = Pos(5);
  ExpectAll({
      // Both infinite.
      {Op::Add, PosInf(), PosInf(), PosInf()},
      {Op::Add, NegInf(), NegInf(), NegInf()},
      {Op::Add, PosInf(), NegInf(), NaN()},
      {Op::Sub, PosInf(), PosInf(), NaN()},
      {Op::Sub, PosInf(), NegInf(), PosInf()},
      {Op::Sub, NegInf(), PosInf(), NegInf()},
      {Op::Mul, NegInf(), NegInf(), PosInf()},
      {Op::Mul, PosInf(), NegInf(), NegInf()},
      {Op::Div, PosInf(), PosInf(), NaN()},
      // Left infinite.
      {Op::Add, NegInf(), five, NegInf()},
      {Op::Sub, PosInf(), five, PosInf()},
      {Op::Mul, PosInf(), PosZero(), NaN()},
      {Op::Mul, PosInf(), Neg(5), NegInf()},
      {Op::Div, NegInf(), Neg(5), PosInf()},
      {Op::Div, PosInf(), NegZero(), NegInf()},
      // Right infinite.
      {Op::Add, five, NegInf(), NegInf()},
      {Op::Sub, five, PosInf(), NegInf()},
      {Op::Sub, five, NegInf(), PosInf()},
      {Op::Mul, NegZero(), PosInf(), NaN()},
      {Op::Mul, Neg(5), PosInf(), NegInf()},
      {Op::Div, five, PosInf(), PosZero()},
      {Op::Div, Neg(5), PosInf(), NegZero()},
      // Division by zero.
      {Op::Div, five, PosZero(), PosInf()},
      {Op::Div, Neg(5), PosZero(), NegInf()},
      {Op::Div, five, NegZero(), NegInf()},
      {Op::Div, PosZero(), PosZero(), NaN()},
      {Op::Div, PosZero(), Neg(5), NegZero()},
  });
}

// The sign bit serves as a marker here: a freshly made NaN is positive, so "-NaN" in the result
// shows that the operand itself came back.
TEST(DecimalArithmetic, NaNOperandIsReturnedItself) {
  const Decimal negativeNaN = NegativeNaN();
  for (Op op : {Op::Add, Op::Sub, Op::Mul, Op::Div}) {
    EXPECT_EQ(Describe(Apply(op, negativeNaN, Pos(1))), "-NaN") << Name(op);
    // With an infinity on the left, this also requires the NaN test to come before the handling of
    // infinities.
    EXPECT_EQ(Describe(Apply(op, PosInf(), negativeNaN)), "-NaN") << Name(op);
    // lhs is checked first.
    EXPECT_EQ(Describe(Apply(op, NaN(), negativeNaN)), "+NaN") << Name(op);
  }
}

// Operands that cancel give +0 in either order. A sum is -0 only when both terms count as negative
// zeros, which for subtraction means -0 - +0. A zero aligns as if its exponent were 0, hence the
// last row: 5e3 is brought down to 5000e0, whereas -5e-3 already has the lower exponent and stays
// as it is.
TEST(DecimalArithmetic, SignedZeros) {
  ExpectAll({
      {Op::Add, Pos(3), Neg(3), PosZero()},
      {Op::Add, Neg(3), Pos(3), PosZero()},
      {Op::Add, NegZero(), NegZero(), NegZero()},
      {Op::Add, PosZero(), NegZero(), PosZero()},
      {Op::Add, NegZero(), PosZero(), PosZero()},
      {Op::Sub, Pos(3), Pos(3), PosZero()},
      {Op::Sub, Neg(3), Neg(3), PosZero()},
      {Op::Sub, Pos(30, -1), Pos(3), PosZero()},
      {Op::Sub, NegZero(), PosZero(), NegZero()},
      {Op::Sub, PosZero(), NegZero(), PosZero()},
      {Op::Sub, NegZero(), NegZero(), PosZero()},
      {Op::Mul, Neg(3), PosZero(), NegZero()},
      {Op::Mul, NegZero(), NegZero(), PosZero()},
      {Op::Div, NegZero(), Pos(7), NegZero()},
      // A zero operand keeps the other's digits at their exponent.
      {Op::Add, PosZero(), Neg(5, -3), Neg(5, -3)},
      {Op::Sub, NegZero(), Pos(5, 3), Neg(5000, 0)},
  });
}

// Addition first brings both operands to one exponent. For 1 + 1e-20, the 1 can grow by 17 digits
// to 10^17 at exponent -17; the remaining gap of 3 is taken from the small operand, 1 / 1000 = 0.
// The sum keeps its padding zeros, so its record differs from that of 1 although the value is the
// same.
TEST(DecimalArithmetic, AlignmentAndTruncation) {
  // Added to 1e-300 in both orders below, since the operand to scale up must be chosen by exponent
  // and not by position. The result exponent is 300 - 17 = 283.
  const Decimal tenTo300 = Pos(1, 300);
  ExpectAll({
      {Op::Add, Pos(1), Pos(2), Pos(3)},
      {Op::Add, Pos(1, -1), Pos(2, -1), Pos(3, -1)},
      {Op::Add, Pos(12, 0), Pos(5, -2), Pos(1205, -2)},
      {Op::Sub, Pos(5, -2), Pos(12, 0), Neg(1195, -2)},
      {Op::Sub, Neg(5), Neg(7), Pos(2)},
      {Op::Add, Neg(5), Pos(7), Pos(2)},
      {Op::Add, Pos(5), Neg(7), Neg(2)},
      // Digits below the 18 the larger operand can hold are lost.
      {Op::Add, Pos(1), Pos(1, -20), Pos(UINT64_C(100000000000000000), -17)},
      {Op::Add, tenTo300, Pos(1, -300), Pos(UINT64_C(100000000000000000), 283)},
      {Op::Add, Pos(1, -300), tenTo300, Pos(UINT64_C(100000000000000000), 283)},
      {Op::Sub, Pos(1), Pos(1, -20), Pos(UINT64_C(100000000000000000), -17)},
      // A 19-digit sum is cut to 18 digits by truncation.
      {Op::Add, Pos(kLargest), Pos(kLargest), Pos(UINT64_C(199999999999999999), 1)},
      {Op::Add, Neg(kLargest), Neg(kLargest), Neg(UINT64_C(199999999999999999), 1)},
      {Op::Add, Pos(kLargest, 1023), Pos(kLargest, 1023), PosInf()},
      // Products are truncated, never rounded.
      {Op::Mul, Pos(kLargest), Pos(kLargest), Pos(UINT64_C(999999999999999998), 18)},
      {Op::Mul, Pos(UINT64_C(123456789), -5), Neg(UINT64_C(1000), 2), Neg(UINT64_C(123456789000), -3)},
      {Op::Mul, Pos(UINT64_C(4294967296)), Pos(UINT64_C(4294967296)), Pos(UINT64_C(184467440737095516), 2)},
      {Op::Mul, Pos(1, 1000), Pos(1, 1000), PosInf()},
      {Op::Mul, Neg(1, 1000), Pos(1, 1000), NegInf()},
      {Op::Mul, Pos(1, -1000), Pos(1, -1000), PosZero()},
      {Op::Mul, Neg(1, -1000), Pos(1, -1000), NegZero()},
      {Op::Div, Pos(1, -1000), Pos(1, 1000), PosZero()},
      {Op::Div, Neg(1, 1000), Pos(1, -1000), NegInf()},
  });
}

// Unlike sums and products, quotients are rounded at the 18th digit. Exact quotients stay short
// (10 / 4 is 25e-1), inexact ones fill 18 digits, so 1 / (10^18 - 1) is 10^17 at exponent -35.
// Rounding works on the magnitude, which is why 2 / 3 and -2 / 3 have the same digits.
TEST(DecimalArithmetic, DivisionRoundsTheLastDigit) {
  ExpectAll({
      {Op::Div, Pos(1), Pos(3), Pos(UINT64_C(333333333333333333), -18)},
      {Op::Div, Pos(2), Pos(3), Pos(UINT64_C(666666666666666667), -18)},
      {Op::Div, Neg(2), Pos(3), Neg(UINT64_C(666666666666666667), -18)},
      {Op::Div, Pos(1), Pos(8), Pos(125, -3)},
      {Op::Div, Pos(10), Pos(4), Pos(25, -1)},
      {Op::Div, Pos(6), Pos(3), Pos(2)},
      {Op::Div, Pos(6), Neg(3), Neg(2)},
      {Op::Div, Pos(100, 5), Pos(4, 2), Pos(25, 3)},
      {Op::Div, Pos(7, -1), Pos(7), Pos(1, -1)},
      {Op::Div, Pos(1), Pos(kLargest), Pos(UINT64_C(100000000000000000), -35)},
      // 1 / 7 = 0.142857142857142857|142..., the 19th digit 1 is dropped.
      {Op::Div, Pos(1), Pos(7), Pos(UINT64_C(142857142857142857), -18)},
      // An exact half after the 18th digit rounds toward zero, more than
      // half rounds up: 499999999999999999.5 and 249999999999999999.75.
      {Op::Div, Pos(kLargest), Pos(2), Pos(UINT64_C(499999999999999999))},
      {Op::Div, Pos(kLargest), Pos(4), Pos(UINT64_C(250000000000000000))},
      // 1.000000000000000001000...: the 19th digit is dropped.
      {Op::Div, Pos(kLargest), Pos(UINT64_C(999999999999999998)), Pos(UINT64_C(100000000000000000), -17)},
      {Op::Div, Pos(kLargest), Pos(1, -1023), Pos(kLargest, 1023)},
      {Op::Div, Pos(kLargest, 1), Pos(1, -1023), PosInf()},
  });
}

// round() takes halves away from zero: 2.5 gives 3 and -2.5 gives -3. Only the first dropped digit
// counts, so 0.05 rounds to 0. The sign of a zero result depends on the path: -0.4 has as many
// digits as are dropped and rounds to -0, while -0.04 has fewer digits than that and gives +0, as
// ceil() does for both.
TEST(DecimalRounding, CeilFloorRoundTakeDifferentShortPaths) {
  struct Case {
    Decimal operand;
    Decimal ceil, floor, round;
  } cases[] = {
      {Pos(5, -1), Pos(1), PosZero(), Pos(1)},
      {Neg(5, -1), PosZero(), Neg(1), Neg(1)},
      {Neg(15, -1), Neg(1), Neg(2), Neg(2)},
      {Pos(15, -1), Pos(2), Pos(1), Pos(2)},
      {Pos(25, -1), Pos(3), Pos(2), Pos(3)},
      {Neg(25, -1), Neg(2), Neg(3), Neg(3)},
      {Pos(5, -2), Pos(1), PosZero(), PosZero()},
      {Neg(5, -2), PosZero(), Neg(1), PosZero()},
      {Neg(4, -1), PosZero(), Neg(1), NegZero()},
      {Neg(4, -2), PosZero(), Neg(1), PosZero()},
      {Pos(4, -1), Pos(1), PosZero(), PosZero()},
      {Pos(2000, -3), Pos(2), Pos(2), Pos(2)},
      {Neg(2000, -3), Neg(2), Neg(2), Neg(2)},
      {Pos(kLargest, -1), Pos(UINT64_C(100000000000000000)), Pos(UINT64_C(99999999999999999)), Pos(UINT64_C(100000000000000000))},
      {Pos(kLargest, -18), Pos(1), PosZero(), Pos(1)},
      // Unchanged: exponent >= 0, zeros, special values.
      {Pos(15, 2), Pos(15, 2), Pos(15, 2), Pos(15, 2)},
      {NegZero(), NegZero(), NegZero(), NegZero()},
      {NegInf(), NegInf(), NegInf(), NegInf()},
      {NegativeNaN(), NegativeNaN(), NegativeNaN(), NegativeNaN()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(c.operand.ceil()), Describe(c.ceil)) << "ceil " << Describe(c.operand);
    EXPECT_EQ(Describe(c.operand.floor()), Describe(c.floor)) << "floor " << Describe(c.operand);
    EXPECT_EQ(Describe(c.operand.round()), Describe(c.round)) << "round " << Describe(c.operand);
  }
}

// A non-zero finite result has the dividend's sign and the divisor's sign has no effect, but an
// exact division gives +0 even for -6 rem 3. For example, 1 rem 0.3 takes away 3 * 0.3 and leaves
// 1e-1. A zero divisor gives an infinity with the dividend's sign, or NaN for 0 rem 0, and an
// infinite divisor gives NaN.
TEST(DecimalArithmetic, RemainderHasTheDividendsSign) {
  ExpectAll({
      {Op::Rem, Pos(7), Pos(3), Pos(1)},
      {Op::Rem, Neg(7), Pos(3), Neg(1)},
      {Op::Rem, Pos(7), Neg(3), Pos(1)},
      {Op::Rem, Neg(7), Neg(3), Neg(1)},
      {Op::Rem, Neg(6), Pos(3), PosZero()},
      {Op::Rem, Pos(55, -1), Pos(2), Pos(15, -1)},
      {Op::Rem, Pos(1), Pos(3, -1), Pos(1, -1)},
      {Op::Rem, Pos(7), PosZero(), PosInf()},
      {Op::Rem, Neg(7), PosZero(), NegInf()},
      {Op::Rem, PosZero(), PosZero(), NaN()},
      {Op::Rem, PosInf(), Pos(3), PosInf()},
      {Op::Rem, Pos(7), PosInf(), NaN()},
      {Op::Rem, Pos(7), NegInf(), NaN()},
      {Op::Rem, NegativeNaN(), Pos(3), NegativeNaN()},
  });
}

// Callers can rely on the sign of the result, not on its size: finite operands give their
// difference, but an infinite one is reported as 1 or -1. That includes a difference that
// overflows, as in the last row. Equal values give +0 even for -0 against +0, where plain
// subtraction would give -0.
TEST(DecimalComparison, CompareToGivesTheDifferenceOrUnits) {
  struct Case {
    Decimal lhs, rhs, expected;
  } cases[] = {
      {Pos(3), Pos(1), Pos(2)},
      {Pos(1), Pos(3), Neg(2)},
      {PosInf(), Pos(5), Pos(1)},
      {Pos(5), PosInf(), Neg(1)},
      {NegInf(), PosInf(), Neg(1)},
      {PosInf(), PosInf(), NaN()},
      {NaN(), Pos(5), NaN()},
      {Pos(5, -1), Pos(5, -1), PosZero()},
      {Neg(5, -1), Neg(5, -1), PosZero()},
      {NegZero(), PosZero(), PosZero()},
      {NegZero(), NegZero(), PosZero()},
      {Pos(1), Pos(10, -1), PosZero()},
      {Pos(kLargest, 1023), Neg(kLargest, 1023), Pos(1)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(c.lhs.compareTo(c.rhs)), Describe(c.expected))
        << Describe(c.lhs) << " compareTo " << Describe(c.rhs);
  }
}

// The operators cannot be read off compareTo alone: two infinities of the same sign have a NaN
// difference and are still equal. With a NaN on either side, != is the one operator that holds,
// even for a NaN against itself.
TEST(DecimalComparison, OperatorsFollowTheColumnRules) {
  struct Case {
    Decimal lhs, rhs;
    // All six results are written out because none may be derived from another: with a NaN, both a
    // < b and a >= b are false.
    bool eq, ne, lt, le, gt, ge;
  } cases[] = {
      {Pos(1), Pos(2), false, true, true, true, false, false},
      {Pos(2), Pos(1), false, true, false, false, true, true},
      {Pos(1), Pos(10, -1), true, false, false, true, false, true},
      {NegZero(), PosZero(), true, false, false, true, false, true},
      {Pos(1, -1) + Pos(2, -1), Pos(3, -1), true, false, false, true, false, true},
      // Same record, while the difference is NaN.
      {PosInf(), PosInf(), true, false, false, true, false, true},
      {NegInf(), NegInf(), true, false, false, true, false, true},
      {NegInf(), PosInf(), false, true, true, true, false, false},
      {PosInf(), Pos(kLargest, 1023), false, true, false, false, true, true},
      {NaN(), NaN(), false, true, false, false, false, false},
      {NaN(), Pos(1), false, true, false, false, false, false},
      {Pos(1), NaN(), false, true, false, false, false, false},
      {Neg(3), Neg(1), false, true, true, true, false, false},
  };
  for (const Case& c : cases) {
    // Adds the operands to the message of whichever of the six checks fails.
    SCOPED_TRACE(Describe(c.lhs) + " vs " + Describe(c.rhs));
    EXPECT_EQ(c.lhs == c.rhs, c.eq);
    EXPECT_EQ(c.lhs != c.rhs, c.ne);
    EXPECT_EQ(c.lhs < c.rhs, c.lt);
    EXPECT_EQ(c.lhs <= c.rhs, c.le);
    EXPECT_EQ(c.lhs > c.rhs, c.gt);
    EXPECT_EQ(c.lhs >= c.rhs, c.ge);
  }
}

// Negation flips the sign of zeros and infinities but leaves a NaN as it was, while abs() clears
// the sign of a NaN too.
TEST(DecimalArithmetic, SignOperationsAndCompoundAssignment) {
  EXPECT_EQ(Describe(-Pos(5, -1)), "-5e-1");
  EXPECT_EQ(Describe(-NegZero()), "+0");
  EXPECT_EQ(Describe(-PosInf()), "-Infinity");
  EXPECT_EQ(Describe(-NaN()), "+NaN");
  EXPECT_EQ(Describe(-NegativeNaN()), "-NaN");
  EXPECT_EQ(Describe(Neg(5).abs()), "+5e0");
  EXPECT_EQ(Describe(NegInf().abs()), "+Infinity");
  EXPECT_EQ(Describe(NegativeNaN().abs()), "+NaN");

  // Each operand is paired with each, itself included, so the compound operators also meet signed
  // zero, infinity, NaN and overflow (3e1023 * 3e1023). The expected value comes from the binary
  // operator: this checks that both forms agree, while the tables above check the values.
  const Decimal operands[] = {Pos(1), Neg(7, -2), Pos(kLargest), NegZero(), PosInf(), NaN(), Pos(3, 1023)};
  for (const Decimal& a : operands) {
    for (const Decimal& b : operands) {
      Decimal x = a;
      // Comparing addresses shows that the operator returns its left operand and not a copy. x is
      // set to a again before each operator because the one before has changed it.
      EXPECT_EQ(&(x += b), &x);
      EXPECT_EQ(Describe(x), Describe(a + b));
      x = a;
      EXPECT_EQ(&(x -= b), &x);
      EXPECT_EQ(Describe(x), Describe(a - b));
      x = a;
      EXPECT_EQ(&(x *= b), &x);
      EXPECT_EQ(Describe(x), Describe(a * b));
      x = a;
      EXPECT_EQ(&(x /= b), &x);
      EXPECT_EQ(Describe(x), Describe(a / b));
    }
  }
}

// The operand with the higher exponent is scaled up as far as 18 digits allow, and what is left of
// the gap is cut from the other. For 123 and 456789e20, the second gains 12 zeros and comes down
// to exponent 8, so the first loses 8 digits and becomes 0. An operand already at 18 digits cannot
// grow: with a gap of 5, the other one drops from 18 digits to 13.
TEST(DecimalArithmetic, AlignOperandsKeepsBothBelowEighteenDigits) {
  struct Case {
    Decimal lhs, rhs;
    // Magnitudes without signs, as the row with a negative right operand shows; the caller has to
    // apply the signs itself.
    uint64_t l, r;
    int exponent;
  } cases[] = {
      {Pos(12), Pos(5, -2), 1200, 5, -2},
      {Pos(5, -2), Pos(12), 5, 1200, -2},
      {Pos(123), Pos(456789, 20), 0, UINT64_C(456789000000000000), 8},
      {PosZero(), Pos(5, -3), 0, 5, -3},
      {Pos(5, 3), PosZero(), 5000, 0, 0},
      {Pos(1), Pos(1, -20), UINT64_C(100000000000000000), 0, -17},
      {Pos(kLargest, 5), Neg(kLargest, 0), kLargest, UINT64_C(9999999999999), 5},
      {Pos(7, -1023), Pos(3, 1023), 0, UINT64_C(300000000000000000), 1006},
  };
  for (const Case& c : cases) {
    const Decimal::AlignedCoefficients a = Decimal::alignOperands(c.lhs, c.rhs);
    EXPECT_EQ(a.lhsCoefficient, c.l) << Describe(c.lhs) << ", " << Describe(c.rhs);
    EXPECT_EQ(a.rhsCoefficient, c.r) << Describe(c.lhs) << ", " << Describe(c.rhs);
    EXPECT_EQ(a.exponent, c.exponent) << Describe(c.lhs) << ", " << Describe(c.rhs);
  }
}

// Records that break the invariants come only through the record
// constructor and their results are not fixed, but no operation may trap,
// loop or read out of bounds on them.
TEST(DecimalArithmetic, RecordsBreakingTheInvariantsDoNotTrap) {
  // The records combine a normal kind with coefficient 0, a zero kind with coefficient 7, 20-digit
  // coefficients, both ends of the 16-bit exponent and codes outside the enumerations. The last
  // two are ordinary values, so that odd and valid operands also meet, on either side.
  const Decimal odd[] = {
      Decimal(Record{0, 5, Record::KindNormal, Decimal::Positive}),
      Decimal(Record{UINT64_MAX, -20, Record::KindNormal, Decimal::Negative}),
      Decimal(Record{UINT64_MAX, 32767, Record::KindNormal, Decimal::Positive}),
      Decimal(Record{UINT64_C(12345678901234567890), -32768, Record::KindNormal, Decimal::Negative}),
      Decimal(Record{7, -3, Record::KindZero, Decimal::Positive}),
      Decimal(Record{1, 0, static_cast<Record::Kind>(7), static_cast<Decimal::Sign>(5)}),
      Pos(3, -2),
      Pos(kLargest, 1023),
  };
  // Shorter than the display text of several of these records, so toString takes its copying path
  // and has to cut: 18446744073709551615e32767 leaves "1.84467" and the terminator.
  char buffer[8];
  for (const Decimal& a : odd) {
    for (const Decimal& b : odd) {
      // Results are dropped on purpose. Getting through the loops is the test.
      for (Op op : {Op::Add, Op::Sub, Op::Mul, Op::Div, Op::Rem}) Apply(op, a, b);
      (void)(a < b || a == b || a >= b);
    }
    a.ceil();
    a.floor();
    a.round();
    a.toString();
    a.toString(buffer, sizeof buffer);
    a.toDouble();
  }
}

// The expected halves are constants worked out beforehand, so the test needs no 128-bit type of
// the compiler.
TEST(Wide128, ExactProductAndTruncatingDivision) {
  using blink::Wide128;
  const uint64_t max = UINT64_MAX;
  // The largest possible product, where the sum of the middle column comes closest to its limit.
  Wide128 p = Wide128::multiplyFull(max, max);  // 2^128 - 2^65 + 1
  EXPECT_EQ(p.high, max - 1);
  EXPECT_EQ(p.low, 1u);
  // (10^18 - 1)^2 = 999999999999999998000000000000000001.
  p = Wide128::multiplyFull(kLargest, kLargest);
  EXPECT_EQ(p.high, UINT64_C(0xc097ce7bc90715));
  EXPECT_EQ(p.low, UINT64_C(0x978a31a8b1380001));
  // Two truncating divisions by 10 give the same as one by 100. The high half is not zero, so each
  // goes through all four limbs, handing its remainder down from one to the next.
  p.divideBy32(10).divideBy32(10);
  EXPECT_EQ(p.high, UINT64_C(0x1ed09bead87c0));
  EXPECT_EQ(p.low, UINT64_C(0x3746807f207e0000));
  // A zero high half takes the short path with a single division: 1000 / 7 is 142, and the
  // remainder 6 is dropped.
  Wide128 small{0, 1000};
  small.divideBy32(7);
  EXPECT_EQ(small.high, 0u);
  EXPECT_EQ(small.low, 142u);
  // A carry out of every partial product column.
  p = Wide128::multiplyFull(UINT64_C(0xffffffff00000000), UINT64_C(0x00000000ffffffff));
  // Here just one partial product is non-zero, the high half of a times the low half of b,
  // 0xfffffffe00000001. It starts at bit 32, so its upper 32 bits form the high half of the result
  // and its lower 32 bits land in the top of the low half.
  EXPECT_EQ(p.high, UINT64_C(0xfffffffe));
  EXPECT_EQ(p.low, UINT64_C(0x0000000100000000));
}

}  // namespace
}  // namespace decimal_test
