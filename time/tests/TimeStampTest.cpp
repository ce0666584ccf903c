// Time stamps: clock readings, resolution scale and duration conversions.
#include <math.h>
#include <stdint.h>

#include <limits>
#include <type_traits>

#include <gtest/gtest.h>

#include "time/TimeStamp.h"
#include "time/TimeStampInternal.h"

using quenda::BaseTimeDurationPlatformUtils;
using quenda::TimeStamp;

// A stamp must stay a plain 8-byte value that can be copied bytewise; adding a field or a custom
// copy constructor stops the build here.
static_assert(std::is_trivially_copyable_v<TimeStamp>);
static_assert(sizeof(TimeStamp) == 8);

TEST(TimeStamp, ReadingsNeverGoBackwards) {
  TimeStamp previous = TimeStamp::Now(false);
  for (int i = 0; i < 100000; i++) {
    TimeStamp now = TimeStamp::Now(true);
    // Equal readings pass, since two calls may land on the same tick. The first reading passes
    // false and the rest true, so order must hold across both forms.
    ASSERT_GE(now, previous);
    previous = now;
  }
  EXPECT_FALSE(previous.IsNull());
}

TEST(TimeStamp, LoadTimeInitialiserRan) {
  EXPECT_FALSE(quenda::sInitialStamp.IsNull());
  EXPECT_LE(quenda::sInitialStamp, TimeStamp::Now());
  EXPECT_TRUE(quenda::sCreationStamp.IsNull());
  EXPECT_GE(BaseTimeDurationPlatformUtils::ResolutionInTicks(), 1);
}

TEST(TimeStamp, StartupAgainChangesNothing) {
  int64_t before = BaseTimeDurationPlatformUtils::ResolutionInTicks();
  TimeStamp::Startup();
  TimeStamp::Shutdown();
  EXPECT_EQ(BaseTimeDurationPlatformUtils::ResolutionInTicks(), before);
}

TEST(TimeStamp, SubtractingADurationStopsAtNull) {
  TimeStamp t(1000);
  EXPECT_EQ((t - 400).RawTicks(), 600u);
  // Going below zero clamps to the null stamp instead of wrapping the unsigned count: 1000 - 1001
  // gives 0.
  EXPECT_TRUE((t - 1001).IsNull());
  EXPECT_EQ((t - int64_t(-5)).RawTicks(), 1005u);
  // The difference of two stamps is signed, so an earlier minus a later one is negative and is not
  // clamped.
  EXPECT_EQ(TimeStamp(50) - TimeStamp(80), -30);
}

TEST(TimeStamp, ResolutionScale) {
  // The scale is the largest power of ten not above the resolution. For UINT64_MAX that is 10^19,
  // and one more multiplication by ten would overflow 64 bits.
  struct {
    uint64_t resolution, scale;
  } cases[] = {{1, 1},      {9, 1},       {10, 10},           {99, 10},
               {100, 100},  {1234, 1000}, {1000000, 1000000}, {UINT64_MAX, 10000000000000000000ull}};
  for (auto c : cases) {
    EXPECT_EQ(quenda::time_internal::ResolutionScale(c.resolution), c.scale) << c.resolution;
  }
}

// The resolution is shared by the whole process, so each test's override is undone in TearDown,
// which runs even when an expectation fails.
class Resolution : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = BaseTimeDurationPlatformUtils::ResolutionInTicks(); }
  void TearDown() override { quenda::time_internal::SetClockResolutionForTesting(uint64_t(saved_)); }
  int64_t saved_ = 0;
};

TEST_F(Resolution, SecondsToSignificantDigits) {
  quenda::time_internal::SetClockResolutionForTesting(1234);
  EXPECT_EQ(BaseTimeDurationPlatformUtils::ResolutionInTicks(), 1234);
  // Two cuts: 5678901 holds 4602 whole units of 1234, giving 5678868, then scale 1000 trims that
  // to 5678000 ns.
  EXPECT_EQ(BaseTimeDurationPlatformUtils::ToSecondsSigDigits(5678901), 0.005678);

  // A resolution below 10 has scale 1: only whole resolution units are cut,
  // so a one-tick resolution gives exactly ToSeconds.
  quenda::time_internal::SetClockResolutionForTesting(7);
  EXPECT_EQ(BaseTimeDurationPlatformUtils::ToSecondsSigDigits(100), 98e-9);
  quenda::time_internal::SetClockResolutionForTesting(1);
  for (int64_t ticks : {int64_t(0), int64_t(1), int64_t(123456789), int64_t(1) << 40}) {
    EXPECT_EQ(BaseTimeDurationPlatformUtils::ToSecondsSigDigits(ticks),
              BaseTimeDurationPlatformUtils::ToSeconds(ticks));
  }
}

TEST(Durations, ToSeconds) {
  EXPECT_EQ(BaseTimeDurationPlatformUtils::ToSeconds(1500000000), 1.5);
  EXPECT_EQ(BaseTimeDurationPlatformUtils::ToSeconds(-1), -1e-9);
}

TEST(Durations, TicksFromMillisecondsSaturates) {
  const double inf = std::numeric_limits<double>::infinity();
  struct {
    double ms;
    int64_t ticks;
  } cases[] = {
      {1.5, 1500000},
      {-0.0000015, -1},
      {0.0, 0},
      {inf, INT64_MAX},
      {-inf, INT64_MIN},
      {NAN, INT64_MIN},
      {9223372036854.776, INT64_MAX},
      {-9223372036854.776, INT64_MIN},
      {9223372036854.0, 9223372036853999616},
  };
  // Fractions of a tick truncate toward zero, so -1.5 ticks gives -1. Products reaching 2^63
  // saturate, and NaN maps to INT64_MIN. The last row stays in range but lands on
  // 9223372036853999616, because doubles there are 1024 apart.
  for (auto c : cases) {
    EXPECT_EQ(BaseTimeDurationPlatformUtils::TicksFromMilliseconds(c.ms), c.ticks) << c.ms;
  }
}
