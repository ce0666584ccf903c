// Shell command "uptime": the process's age and creation time, as the
// executable works them out.
#include <inttypes.h>
#include <stdio.h>

#include "engine_standin/ShellCommand.h"
#include "time/TimeStamp.h"

namespace {

int RunUptime(int, char**) {
  using quenda::TimeStamp;
  uint64_t uptime = TimeStamp::ComputeProcessUptime();
  bool inconsistent = false;
  TimeStamp created = TimeStamp::ProcessCreation(inconsistent);
  TimeStamp now = TimeStamp::Now();
  printf("uptime %" PRIu64 " us\n", uptime);
  printf("created at %" PRIu64 " ns (monotonic), %.6f s ago%s\n", created.RawTicks(),
         quenda::BaseTimeDurationPlatformUtils::ToSeconds(now - created),
         inconsistent ? "; the kernel's figures were unusable, this is the first stamp taken" : "");
  return 0;
}

}  // namespace

STANDIN_SHELL_COMMAND(uptime, "uptime  -- the process's age and creation time", RunUptime);
