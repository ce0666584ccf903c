// blink::Decimal from and to text and doubles: the parser's acceptance,
// rejection and exponent limits, the display text, the buffer form and the
// double conversions, as tables.
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <gtest/gtest.h>

#include "decimal/Decimal.h"
#include "decimal/tests/DecimalTestSupport.h"

namespace decimal_test {
namespace {

constexpr uint64_t kLargest = UINT64_C(999999999999999999);

struct ParseCase {
  const char* text;
  const char* expected;  // Describe() of the record
};

void ExpectParses(const std::vector<ParseCase>& cases) {
  for (const ParseCase& c : cases)
    EXPECT_EQ(Describe(Decimal::fromString(c.text)), c.expected) << "\"" << c.text << "\"";
}

TEST(DecimalFromString, AcceptsSignDigitsPointAndExponent) {
  ExpectParses({
      {"0", "+0"},
      {"-0", "-0"},
      {"+5", "+5e0"},
      {"0.0", "+0"},
      {"-0.0", "-0"},
      {"123.45", "+12345e-2"},
      {"-1.5e-3", "-15e-4"},
      {"1.5E+2", "+15e1"},
      {"1.e5", "+1e5"},
      {".e5", "+0"},
      {".5", "+5e-1"},
      {"1E5", "+1e5"},
      {"1e0000005", "+1e5"},
      {"1e-5", "+1e-5"},
      {"00012", "+12e0"},
      {"000.5", "+5e-1"},
      {"100", "+100e0"},
      // Zeros after the point count toward the 18 digits.
      {"0.0000000000000000001", "+0"},
      {"-0.0000000000000000001", "-0"},
      {"0.000000000000000001", "+1e-18"},
      // Integer digits past the 18th raise the exponent, unrounded;
      // fraction digits past it are ignored.
      {"1234567890123456789", "+123456789012345678e1"},
      {"99999999999999999999", "+999999999999999999e2"},
      {"0.1234567890123456789", "+123456789012345678e-18"},
      {"123456789012345678.9", "+123456789012345678e0"},
      {"1234.5678e2", "+12345678e-2"},
      {"-0.000012345678901234567890e3", "-12345678901234e-15"},
  });
}

TEST(DecimalFromString, RejectsEverythingElse) {
  for (const char* text : {"", "1.", "-.5", "+.5", "1e", "1e+", "1e-", " 1", "1 ", "0x10", "--1",
                           "+-1", "1..2", "1e5.5", "1e5e5", "NaN", "Infinity", "-Infinity", "e5", "-",
                           "+", ".", "1,5", "1_000", "5-",
                           // Neighbours of the digits in the character set,
                           // within and across runs of four.
                           "123:", "1234/", "12345678;", "0.1234?", "1234567@", "9\xb9", "\xb1"}) {
    EXPECT_EQ(Describe(Decimal::fromString(text)), "+NaN") << "\"" << text << "\"";
  }
}

TEST(DecimalFromString, ExponentLimits) {
  ExpectParses({
      {"1e1022", "+1e1022"},
      {"1e1023", "+10e1022"},
      {"1e1039", "+100000000000000000e1022"},
      {"1e1040", "+Infinity"},
      {"-12e1025", "-12000e1022"},
      // Representable, but more than 18 integer digits once scaled.
      {"999999999999999999e1023", "+Infinity"},
      {"9.99999999999999999e+1040", "+999999999999999999e1023"},
      {"1e-1023", "+1e-1023"},
      {"0.5e-1022", "+5e-1023"},
      // The scaled accumulator exceeds 64 bits.
      {"9.9999999999999999e1041", "+Infinity"},
      {"2.0000000000000000e1041", "+Infinity"},
      // Scaled to 10^19: two digits dropped, exponent 1024.
      {"1.0000000000000000e1041", "+Infinity"},
      {"-1.0000000000000000e1041", "-Infinity"},
      // Below the range the parsed sign is dropped.
      {"1e-1024", "+0"},
      {"-1e-1024", "+0"},
      {"-0.5e-1023", "+0"},
      // Past 1041 the text is decided without reading further.
      {"1e1042", "+Infinity"},
      {"-1e9999", "-Infinity"},
      {"1e-9999", "+0"},
      {"-1e-9999", "+0"},
      {"1e9999x", "+Infinity"},
      {"1e-9999 junk", "+0"},
      {"0e9999", "+0"},
      {"-0e9999", "-0"},
  });
}

// The early decision looks at the exponent's digits alone, not at digits
// beyond the 18th that the value still has.
TEST(DecimalFromString, ExponentPastTheLimitIgnoresExtraIntegerDigits) {
  const std::string hundredZeros(100, '0');
  EXPECT_EQ(Describe(Decimal::fromString("1" + hundredZeros + "e-1042")), "+0");
  EXPECT_EQ(Describe(Decimal::fromString("1" + hundredZeros + "e-1041")),
            "+100000000000000000e-958");
}

// A text whose digits are all zeros is a zero of its sign at any exponent;
// the final range checks alone would make 0e1041 infinite and -0e-1030
// positive.
TEST(DecimalFromString, AllZeroDigitsGiveASignedZeroAtAnyExponent) {
  ExpectParses({
      {"0e1041", "+0"},
      {"-0e1041", "-0"},
      {"0e1040", "+0"},
      {"-0e-1030", "-0"},
      {"-0.000e-1041", "-0"},
      {"-00.00e1041", "-0"},
      {".0e1041", "+0"},
      {"-0e-1024", "-0"},
  });
}

struct DisplayCase {
  Decimal value;
  const char* text;
  double asDouble;
};

TEST(DecimalToString, PlainAndExponentialNotation) {
  const DisplayCase cases[] = {
      {Pos(12345, -2), "123.45", 123.45},
      {Neg(15, -1), "-1.5", -1.5},
      {Pos(5, -3), "0.005", 0.005},
      {Pos(1, -6), "0.000001", 0.000001},
      {Pos(1, -7), "1e-7", 1e-7},
      {Pos(15, -8), "1.5e-7", 1.5e-7},
      {Pos(100, 0), "100", 100},
      {Pos(1, 2), "1e+2", 100},
      {Pos(10, 1), "1e+2", 100},
      {Pos(1200, 2), "1.2e+5", 120000},
      {Neg(1234, 5), "-1.234e+8", -123400000},
      {Pos(1000, -3), "1", 1},
      {Pos(10, -1), "1", 1},
      {Pos(123456, -3), "123.456", 123.456},
      {Pos(15, -16), "1.5e-15", 1.5e-15},
      {Pos(5, -1023), "5e-1023", 0},
      {Neg(5, -1023), "-5e-1023", -0.0},
      // 15 significant digits for negative exponents; the most significant
      // dropped digit rounds, and may carry into a 16th digit.
      {Pos(UINT64_C(123456789012345678), -20), "0.00123456789012346", 0.00123456789012346},
      {Pos(UINT64_C(9999999999999995), -16), "1", 1},
      {Pos(UINT64_C(9999999999999995), -1), "1000000000000000", 1e15},
      {Pos(UINT64_C(123456789012344499), -17), "1.23456789012344", 1.23456789012344},
      {Pos(UINT64_C(333333333333333333), -18), "0.333333333333333", 0.333333333333333},
      // A non-negative exponent shows every digit.
      {Pos(kLargest), "999999999999999999", 999999999999999999.0},
      {Pos(kLargest, 1023), "9.99999999999999999e+1040", NAN},
      {Pos(1, 308), "1e+308", 1e308},
      {Pos(2, 308), "2e+308", NAN},
      {Pos(1, -400), "1e-400", 0},
      {Neg(1, -400), "-1e-400", -0.0},
      {PosZero(), "0", 0},
      {NegZero(), "-0", -0.0},
  };
  for (const DisplayCase& c : cases) {
    SCOPED_TRACE(Describe(c.value));
    EXPECT_EQ(c.value.toString(), c.text);
    const double d = c.value.toDouble();
    if (isnan(c.asDouble)) {
      uint64_t bits;
      memcpy(&bits, &d, sizeof bits);
      EXPECT_EQ(bits, UINT64_C(0x7FF8000000000000));
    } else {
      EXPECT_EQ(d, c.asDouble);
      EXPECT_EQ(signbit(d), signbit(c.asDouble));
    }
  }
}

TEST(DecimalToString, SpecialValuesAndOddKinds) {
  EXPECT_EQ(PosInf().toString(), "Infinity");
  EXPECT_EQ(NegInf().toString(), "-Infinity");
  EXPECT_EQ(NaN().toString(), "NaN");
  EXPECT_EQ(NegativeNaN().toString(), "NaN");
  const Decimal oddKind(Record{1, 0, static_cast<Record::Kind>(7), Decimal::Positive});
  EXPECT_EQ(oddKind.toString(), "");

  EXPECT_EQ(PosInf().toDouble(), HUGE_VAL);
  EXPECT_EQ(NegInf().toDouble(), -HUGE_VAL);
  for (const Decimal& d : {NaN(), NegativeNaN(), oddKind}) {
    const double value = d.toDouble();
    uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    EXPECT_EQ(bits, UINT64_C(0x7FF8000000000000)) << Describe(d);
  }
  EXPECT_EQ((Decimal(1) / Decimal(3)).toString(), "0.333333333333333");
  EXPECT_EQ((Decimal(1) / Decimal(3)).toDouble(), 0.333333333333333);
}

TEST(DecimalToString, BufferFormCutsAndTerminates) {
  struct Case {
    unsigned length;
    const char* written;
    bool fits;
  } cases[] = {
      {4, "123", false},
      {5, "1234", false},
      {6, "12345", true},
      {20, "12345", true},
      {1, "", false},
  };
  for (const Case& c : cases) {
    char buffer[32];
    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(Pos(12345).toString(buffer, c.length), c.fits) << c.length;
    EXPECT_STREQ(buffer, c.written) << c.length;
    EXPECT_EQ(buffer[c.length], 'x') << "wrote past the length " << c.length;
  }
}

TEST(DecimalFromDouble, ShortestTextKeepsEveryDigit) {
  struct Case {
    double value;
    const char* expected;
  } cases[] = {
      {0.1, "+1e-1"},
      {100, "+100e0"},
      {1e21, "+1e21"},
      {123.456, "+123456e-3"},
      {-0.0, "+0"},
      {0.0, "+0"},
      {5e-324, "+5e-324"},
      {1e-7, "+1e-7"},
      {0.000001, "+1e-6"},
      {-2.5, "-25e-1"},
      {0.1 + 0.2, "+30000000000000004e-17"},
      {1.7976931348623157e308, "+17976931348623157e292"},
      {-1.7976931348623157e308, "-17976931348623157e292"},
      {9007199254740993.0, "+9007199254740992e0"},
      {HUGE_VAL, "+Infinity"},
      {-HUGE_VAL, "-Infinity"},
      {NAN, "+NaN"},
      // Plain texts below 1 are read in exponential form, so leading zeros
      // after the point do not use up the 18 digits; where nothing would be
      // lost the record is the same as the plain text's.
      {1.23456789012345e-5, "+123456789012345e-19"},
      {-1.23456789012345e-5, "-123456789012345e-19"},
      {1.2345678901234567e-3, "+12345678901234567e-19"},
      {0.001234, "+1234e-6"},
      {0.0123, "+123e-4"},
      {0.5, "+5e-1"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Describe(Decimal::fromDouble(c.value)), c.expected) << c.value;

  const Decimal sum = Decimal::fromDouble(0.1 + 0.2);
  EXPECT_EQ(sum.toString(), "0.3");
  EXPECT_EQ(sum.toDouble(), 0.3);
  EXPECT_EQ(Decimal::fromDouble(1.23456789012345e-5).toDouble(), 1.23456789012345e-5);
}

}  // namespace
}  // namespace decimal_test
