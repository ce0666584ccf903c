// Shell command `hash TEXT`: quenda::HashBytes of the bytes of TEXT.
#include <stdio.h>
#include <string.h>

#include "engine_standin/ShellCommand.h"
#include "services/Hashing.h"

namespace {

int RunHash(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: hash TEXT\n");
    return 2;
  }
  printf("0x%08X\n", unsigned(quenda::HashBytes(argv[1], strlen(argv[1]))));
  return 0;
}

}  // namespace

STANDIN_SHELL_COMMAND(hash, "hash TEXT  -- 32-bit HashBytes of TEXT", RunHash);
