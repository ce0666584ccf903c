// Shell command "grow": a buffer grown the way a scripting language grows a
// byte array line by line, to see what reallocation costs in this process.
//
//   grow BYTES STEP   appends STEP bytes at a time (K and M suffixes allowed)
//                     until BYTES, raising the capacity by an eighth through
//                     realloc whenever an append does not fit; prints the
//                     time, the reallocations and the minor page faults
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include "engine_standin/Shell.h"
#include "engine_standin/ShellCommand.h"
#include "time/TimeStamp.h"

namespace {

long MinorFaults() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

int RunGrow(int argc, char** argv) {
  size_t limit = argc == 3 ? standin::ParseSize(argv[1]) : 0;
  size_t step = argc == 3 ? standin::ParseSize(argv[2]) : 0;
  if (limit == 0 || step == 0 || step > limit) {
    fprintf(stderr, "usage: grow BYTES STEP\n");
    return 1;
  }
  long faults = MinorFaults();
  quenda::TimeStamp start = quenda::TimeStamp::Now();
  char* data = nullptr;
  size_t size = 0, capacity = 0, reallocs = 0;
  while (size + step <= limit) {
    if (size + step > capacity) {
      size_t wanted = size + step + ((size + step) >> 3);
      char* grown = static_cast<char*>(realloc(data, wanted));
      if (grown == nullptr) {
        fprintf(stderr, "grow: no memory for %zu bytes\n", wanted);
        free(data);
        return 1;
      }
      data = grown;
      capacity = wanted;
      reallocs++;
    }
    memset(data + size, 'l', step);
    size += step;
  }
  double seconds = quenda::BaseTimeDurationPlatformUtils::ToSeconds(quenda::TimeStamp::Now() - start);
  free(data);
  printf("grow: %zu bytes in %zu-byte appends, %zu reallocations, %.3f s, %ld minor page faults\n",
         size, step, reallocs, seconds, MinorFaults() - faults);
  return 0;
}

}  // namespace

STANDIN_SHELL_COMMAND(grow, "grow BYTES STEP  -- grows a buffer by appends, capacity by an eighth",
                      RunGrow);
