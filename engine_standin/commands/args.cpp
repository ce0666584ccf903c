// Shell command "args": prints the command line the shell was handed.
#include <stdio.h>

#include "engine_standin/Shell.h"
#include "engine_standin/ShellCommand.h"

namespace {

int RunArgs(int, char**) {
  int argc;
  char** argv;
  standin::ShellArguments(&argc, &argv);
  printf("argc %d\n", argc);
  for (int i = 0; i < argc; i++) printf("argv[%d] %s\n", i, argv[i]);
  return 0;
}

}  // namespace

STANDIN_SHELL_COMMAND(args, "args  -- print the command line handed to the shell", RunArgs);
