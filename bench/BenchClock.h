// The benchmarks' clock: monotonic time in nanoseconds, as a double so that
// differences and rates need no casts.
#pragma once

#include <time.h>

inline double NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}
