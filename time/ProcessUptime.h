// Process uptime from the kernel's per-process accounting: the pieces behind
// quenda::TimeStamp::ProcessCreation and ComputeProcessUptime (declared in
// TimeStamp.h), open to the tests.
//
// A newly created thread's start time, read from its own /proc stat file, is
// the present moment in the same clock-tick units as the process's start
// time, so the difference of the two is the process's age.
#pragma once

#include <stdint.h>

namespace quenda::time_internal {

// The start time (field 22, clock ticks since boot) of a /proc stat file;
// 0 when the file cannot be read or has no such field. The command name in
// field 2 may hold spaces and ')': the fields are counted from its last ')'.
uint64_t ReadStartTicks(const char* aPath);

// Where the uptime thread gets its figures. The defaults are the kernel's:
// sysconf(_SC_CLK_TCK), "/proc/self/stat" and the calling thread's own
// "/proc/self/task/<tid>/stat".
struct UptimeSources {
  long (*clockTicksPerSecond)();
  const char* processStatPath;
  const char* threadStatPath;  // null: the calling thread's own stat file
};

// Replaces the sources (null restores the kernel's); for tests only. The
// record must outlive its use.
void SetUptimeSourcesForTesting(const UptimeSources* aSources);

}  // namespace quenda::time_internal
