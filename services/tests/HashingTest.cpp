// HashBytes values and independence from alignment; the float-range test.
#include <float.h>
#include <math.h>
#include <string.h>

#include <limits>

#include <gtest/gtest.h>

#include "services/Hashing.h"

using quenda::HashBytes;
using quenda::IsFloat32Representable;

TEST(HashBytes, KnownValues) {
  const unsigned char ff = 0xFF;
  // With length 0 the result is 0 whatever the pointer is, null included.
  EXPECT_EQ(HashBytes("", 0), 0u);
  EXPECT_EQ(HashBytes(nullptr, 0), 0u);
  EXPECT_EQ(HashBytes("abc", 3), 0x1194BC8Eu);
  EXPECT_EQ(HashBytes("abcd", 4), 0x59970494u);
  // A byte with its top bit set tells sign extension from zero extension; the values above use
  // only ASCII and cannot.
  EXPECT_EQ(HashBytes(&ff, 1), 0x61C88647u);  // mixed in as 0xFFFFFFFF
}

TEST(HashBytes, DependsOnTheBytesNotTheirAddress) {
  // The four extra bytes leave room for the text at each shifted position.
  char buffer[64 + 4];
  const char text[] = "the quick brown fox jumps over the lazy dog, twice over";
  size_t length = strlen(text);
  memcpy(buffer, text, length);
  uint32_t aligned = HashBytes(buffer, length);
  // Together with the unshifted copy, offsets 1 to 3 cover all four address remainders modulo 4,
  // wherever the buffer itself starts.
  for (size_t offset = 1; offset < 4; offset++) {
    memmove(buffer + offset, text, length);
    EXPECT_EQ(HashBytes(buffer + offset, length), aligned) << "offset " << offset;
  }
  EXPECT_NE(HashBytes(text, length - 1), aligned);
}

TEST(IsFloat32Representable, Cases) {
  const double inf = std::numeric_limits<double>::infinity();
  // A value qualifies when converting to float and back loses nothing. 16777216 is 2^24; the next
  // integer needs 25 significant bits, one more than a float has.
  struct Case {
    double value;
    bool representable;
  } cases[] = {
      {0.5, true},       {0.1, false},        {1e300, false},     {inf, true},
      {-inf, true},      {NAN, false},        {0.0, true},        {-0.0, true},
      {FLT_MAX, true},   {-double(FLT_MAX), true},
      {double(FLT_MAX) * 2, false},            // beyond the range: becomes infinity
      {FLT_TRUE_MIN, true}, {1e-50, false},   // the smallest subnormal; underflow to 0
      {16777216.0, true}, {16777217.0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsFloat32Representable(c.value), c.representable) << c.value;
  }
}
