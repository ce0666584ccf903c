// Monotonic time stamps and duration conversions, exported to the process.
//
// A TimeStamp is one CLOCK_MONOTONIC reading in nanoseconds; 0 is the null
// stamp ("not set"). Durations are signed 64-bit nanosecond counts. The
// clock's resolution is measured once at load time and used to cut
// insignificant digits off durations reported in seconds.
#pragma once

#include <stdint.h>

namespace quenda {

// Trivially copyable: a single uint64_t and no user-provided copy, move or
// destructor, so it travels by value as 8 bytes, as the engine expects.
class TimeStamp {
 public:
  constexpr TimeStamp() = default;
  constexpr explicit TimeStamp(uint64_t ticks) : mValue(ticks) {}

  // Measures the clock resolution once; later calls return at once.
  static void Startup();
  // Does nothing; registered at exit by the load-time initialiser.
  static void Shutdown();
  // The current CLOCK_MONOTONIC reading. The flag is ignored.
  static TimeStamp Now(bool aHighResolution = true);

  // Process creation and uptime (ProcessUptime.cpp).
  //
  // When the process was created, worked out once from the kernel's figures
  // and cached. `aIsInconsistent` is set when those figures were missing or
  // disagreed with the clock and the first stamp of the process was returned
  // instead. A restarted process ("QND_APP_RESTART" set and not empty) gets
  // its first stamp as well, with the flag clear.
  static TimeStamp ProcessCreation(bool& aIsInconsistent);
  // Forgets the cached creation time; the next ProcessCreation works it out
  // again.
  static void RecordProcessRestart();
  // The process's age in microseconds, 0 when it cannot be determined.
  // Starts and joins a short-lived thread.
  static uint64_t ComputeProcessUptime();

  constexpr uint64_t RawTicks() const { return mValue; }
  constexpr bool IsNull() const { return mValue == 0; }

  // Stamp minus a duration, modulo 2^64; a positive duration that would take
  // the stamp below zero gives the null stamp.
  constexpr TimeStamp operator-(int64_t aDuration) const {
    uint64_t result = mValue - uint64_t(aDuration);
    if (aDuration > 0 && result > mValue) return TimeStamp();
    return TimeStamp(result);
  }
  // Signed duration between two stamps.
  constexpr int64_t operator-(TimeStamp aOther) const {
    return int64_t(mValue - aOther.mValue);
  }

  constexpr bool operator==(TimeStamp o) const { return mValue == o.mValue; }
  constexpr bool operator!=(TimeStamp o) const { return mValue != o.mValue; }
  constexpr bool operator<(TimeStamp o) const { return mValue < o.mValue; }
  constexpr bool operator<=(TimeStamp o) const { return mValue <= o.mValue; }
  constexpr bool operator>(TimeStamp o) const { return mValue > o.mValue; }
  constexpr bool operator>=(TimeStamp o) const { return mValue >= o.mValue; }

 private:
  uint64_t mValue = 0;
};

// Duration conversions; ticks are nanoseconds.
class BaseTimeDurationPlatformUtils {
 public:
  static double ToSeconds(int64_t aTicks);
  // Seconds, rounded down to whole resolution units and then to the
  // resolution's leading decimal digit.
  static double ToSecondsSigDigits(int64_t aTicks);
  // Saturates at the int64_t limits; NaN gives the smallest value.
  static int64_t TicksFromMilliseconds(double aMilliseconds);
  // The measured resolution, unscaled.
  static int64_t ResolutionInTicks();
};

// Stamps owned by the load-time initialiser: the first stamp of the process
// (the fallback process-creation time) and the cached creation stamp.
extern TimeStamp sInitialStamp;
extern TimeStamp sCreationStamp;

}  // namespace quenda
