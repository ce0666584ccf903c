// Shell command "stack": prints the current stack, one formatted line per
// frame, innermost first.
#include <stdio.h>

#include "engine_standin/ShellCommand.h"
#include "stackwalk/StackWalk.h"

namespace {

void PrintFrame(uint32_t aFrameNumber, void* aPC, void*, void*) {
  QndCodeAddressDetails details;
  QndDescribeCodeAddress(aPC, &details);
  char line[1024];
  QndFormatCodeAddressDetails(line, sizeof line, aFrameNumber, aPC, &details);
  printf("%s\n", line);
}

int RunStack(int, char**) {
  if (!QndStackWalk(PrintFrame, 0, 0, nullptr, 0, nullptr)) {
    fprintf(stderr, "stack: no frame found\n");
    return 1;
  }
  return 0;
}

}  // namespace

STANDIN_SHELL_COMMAND(stack, "stack  -- print the current stack, formatted", RunStack);
