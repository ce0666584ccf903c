// Time stamps: clock reading, resolution measurement at load time and the
// duration conversions.
#include "time/TimeStamp.h"

#include <stdlib.h>
#include <time.h>

#include "failure/Assertions.h"
#include "startup/InitOrder.h"
#include "time/TimeStampInternal.h"

namespace quenda {

namespace {

// Written once by Startup, before any other thread exists; read-only after.
uint64_t sClockResolution = 0;  // ticks, at least 1 once Startup has run
uint64_t sResolutionScale = 1;  // largest power of ten <= sClockResolution
bool sTimeStampReady = false;

uint64_t TicksOf(const timespec& ts) {
  return uint64_t(int64_t(ts.tv_sec) * 1000000000LL + int64_t(ts.tv_nsec));
}

uint64_t ReadClock() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return TicksOf(ts);
}

uint64_t MeasureResolution() {
  uint64_t start = ReadClock();
  uint64_t end = ReadClock();
  uint64_t minimum = end - start;
  for (int trial = 1; trial < 10; trial++) {
    start = ReadClock();
    end = ReadClock();
    uint64_t candidate = end - start;
    if (candidate < minimum) minimum = candidate;
  }
  return minimum;
}

}  // namespace

TimeStamp sInitialStamp;
TimeStamp sCreationStamp;

uint64_t time_internal::ResolutionScale(uint64_t resolution) {
  // scale <= resolution / 10 is scale * 10 <= resolution without the
  // overflow that would loop forever near 2^64.
  uint64_t scale = 1;
  while (scale != resolution && scale <= resolution / 10) scale *= 10;
  return scale;
}

void time_internal::SetClockResolutionForTesting(uint64_t resolution) {
  sClockResolution = resolution;
  sResolutionScale = ResolutionScale(resolution);
}

void TimeStamp::Startup() {
  if (sTimeStampReady) return;
  timespec scratch;
  if (clock_gettime(CLOCK_MONOTONIC, &scratch) != 0) {
    QND_CRASH("CLOCK_MONOTONIC is absent!");
  }
  uint64_t resolution = MeasureResolution();
  if (resolution == 0) {
    timespec res;
    if (clock_getres(CLOCK_MONOTONIC, &res) == 0) resolution = TicksOf(res);
  }
  if (resolution == 0) resolution = 1000000;
  sClockResolution = resolution;
  sResolutionScale = time_internal::ResolutionScale(resolution);
  sTimeStampReady = true;
}

void TimeStamp::Shutdown() {}

TimeStamp TimeStamp::Now(bool) { return TimeStamp(ReadClock()); }

double BaseTimeDurationPlatformUtils::ToSeconds(int64_t aTicks) {
  return double(aTicks) / 1000000000.0;
}

// A negative count is taken as its two's-complement unsigned value by both
// rounding steps; nothing in the executable passes one.
double BaseTimeDurationPlatformUtils::ToSecondsSigDigits(int64_t aTicks) {
  uint64_t ticks = uint64_t(aTicks);
  ticks = ticks / sClockResolution * sClockResolution;
  ticks = ticks / sResolutionScale * sResolutionScale;
  return double(int64_t(ticks)) / 1000000000.0;
}

int64_t BaseTimeDurationPlatformUtils::TicksFromMilliseconds(double aMilliseconds) {
  double ticks = aMilliseconds * 1000000.0;
  if (ticks >= 9.223372036854776e18) return INT64_MAX;
  if (ticks < -9.223372036854776e18) return INT64_MIN;
  if (ticks != ticks) return INT64_MIN;  // NaN
  return int64_t(ticks);
}

int64_t BaseTimeDurationPlatformUtils::ResolutionInTicks() {
  return int64_t(sClockResolution);
}

namespace {

void ShutdownAtExit(void*) { TimeStamp::Shutdown(); }

}  // namespace

}  // namespace quenda

extern "C" int __cxa_atexit(void (*)(void*), void*, void*);
extern "C" void* __dso_handle;

// The time-stamp initialiser: after the CPU feature flags (see InitOrder.h).
__attribute__((constructor(QND_INIT_PRIORITY_TIME))) static void InitTimeStamps() {
  using namespace quenda;
  sInitialStamp = TimeStamp();
  sCreationStamp = TimeStamp();
  TimeStamp::Startup();
  sInitialStamp = TimeStamp::Now(true);
  __cxa_atexit(ShutdownAtExit, nullptr, &__dso_handle);
}
