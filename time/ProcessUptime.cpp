// Process creation time and uptime: the age of the process from /proc, read
// on a short-lived thread, and the cached creation stamp derived from it.
#include "time/ProcessUptime.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "failure/Assertions.h"
#include "time/TimeStamp.h"

namespace quenda {

namespace {

long KernelClockTicks() { return sysconf(_SC_CLK_TCK); }

const time_internal::UptimeSources kKernelSources = {KernelClockTicks, "/proc/self/stat", nullptr};

// Replaced only by tests, while no uptime thread runs.
const time_internal::UptimeSources* sUptimeSources = &kKernelSources;

// The uptime thread: stores the process's age in nanoseconds (0 when it
// cannot be determined) at `aResult`, which lives on the creator's stack;
// the creator reads it only after the join.
void* UptimeThreadMain(void* aResult) {
  uint64_t& result = *static_cast<uint64_t*>(aResult);
  const time_internal::UptimeSources& sources = *sUptimeSources;
  long rate = sources.clockTicksPerSecond();
  result = 0;
  if (rate == 0) return nullptr;

  char ownPath[40];
  const char* threadPath = sources.threadStatPath;
  if (threadPath == nullptr) {
    snprintf(ownPath, sizeof ownPath, "/proc/self/task/%d/stat", int(syscall(SYS_gettid)));
    ownPath[sizeof ownPath - 1] = '\0';
    threadPath = ownPath;
  }
  uint64_t threadStart = time_internal::ReadStartTicks(threadPath);
  uint64_t processStart = time_internal::ReadStartTicks(sources.processStatPath);
  if (threadStart == 0 || processStart == 0) return nullptr;
  // Modulo 2^64, and a negative rate taken as its sign-extended unsigned
  // value: neither happens with the kernel's figures.
  result = (threadStart - processStart) * 1000000000ull / uint64_t(int64_t(rate));
  return nullptr;
}

}  // namespace

uint64_t time_internal::ReadStartTicks(const char* aPath) {
  FILE* file = fopen(aPath, "r");
  if (file == nullptr) return 0;
  char text[512];
  size_t length = fread(text, 1, sizeof text - 1, file);
  fclose(file);
  if (length < 1) return 0;
  text[length] = '\0';

  // The command name (field 2) is in parentheses and may itself hold ") ";
  // the fixed fields start after the last ')' and the space behind it. A
  // text that ends at that ')' has no fields at all.
  const char* close = strrchr(text, ')');
  if (close == nullptr || close[1] == '\0') return 0;
  unsigned long long start = 0;
  int fields = sscanf(close + 2,
                      "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d "
                      "%llu",
                      &start);
  return fields == 1 ? start : 0;
}

void time_internal::SetUptimeSourcesForTesting(const UptimeSources* aSources) {
  sUptimeSources = aSources != nullptr ? aSources : &kKernelSources;
}

uint64_t TimeStamp::ComputeProcessUptime() {
  uint64_t uptime = 0;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, UptimeThreadMain, &uptime) != 0) {
    QND_CRASH("Failed to create process uptime thread.");
  }
  pthread_join(thread, nullptr);
  return uptime / 1000;
}

// sCreationStamp is read and written without a lock: two first callers may
// both work it out, and the later store wins.
TimeStamp TimeStamp::ProcessCreation(bool& aIsInconsistent) {
  aIsInconsistent = false;
  if (!sCreationStamp.IsNull()) return sCreationStamp;

  const char* restart = getenv("QND_APP_RESTART");
  if (restart != nullptr && restart[0] != '\0') {
    sCreationStamp = sInitialStamp;
    return sCreationStamp;
  }

  TimeStamp now = Now(true);
  uint64_t uptime = ComputeProcessUptime();
  int64_t ticks = BaseTimeDurationPlatformUtils::TicksFromMilliseconds(double(uptime) / 1000.0);
  // Null when the uptime reaches back before the clock's zero; null is not
  // later than the first stamp, so it is kept, and the next call tries again.
  TimeStamp creation = now - ticks;
  if (creation > sInitialStamp || uptime == 0) {
    aIsInconsistent = true;
    creation = sInitialStamp;
  }
  sCreationStamp = creation;
  return creation;
}

void TimeStamp::RecordProcessRestart() { sCreationStamp = TimeStamp(); }

}  // namespace quenda
