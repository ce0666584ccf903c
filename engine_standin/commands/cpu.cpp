// Shell command `cpu`: the executable's CPU feature flags.
#include <stdio.h>

#include "engine_standin/ShellCommand.h"
#include "services/CpuFlags.h"

namespace {

int RunCpu(int argc, char**) {
  // The command's own name counts as an argument, so 1 means that no operands were given.
  if (argc != 1) {
    fprintf(stderr, "usage: cpu\n");
    return 2;
  }
  namespace f = quenda::sse_private;
  // Not static, so the flags are read afresh on each run.
  const struct {
    const char* name;
    bool enabled;
  } flags[] = {
      {"sse3", f::sse3_enabled},     {"ssse3", f::ssse3_enabled},   {"sse4a", f::sse4a_enabled},
      {"sse4.1", f::sse4_1_enabled}, {"sse4.2", f::sse4_2_enabled}, {"avx", f::avx_enabled},
      {"avx2", f::avx2_enabled},
  };
  // Names are padded to seven columns, one more than "sse4.1" needs, so the answers line up.
  for (const auto& flag : flags) printf("%-7s %s\n", flag.name, flag.enabled ? "yes" : "no");
  return 0;
}

}  // namespace

STANDIN_SHELL_COMMAND(cpu, "cpu  -- the CPU feature flags", RunCpu);
