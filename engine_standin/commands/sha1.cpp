// Shell command `sha1 TEXT`: the SHA-1 digest of TEXT, in hex.
#include <stdio.h>
#include <string.h>

#include "engine_standin/ShellCommand.h"
#include "services/SHA1.h"

namespace {

int RunSha1(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: sha1 TEXT\n");
    return 2;
  }
  quenda::SHA1Sum sum;
  sum.update(argv[1], uint32_t(strlen(argv[1])));
  quenda::SHA1Sum::Hash hash;
  sum.finish(hash);
  for (uint8_t byte : hash) printf("%02x", byte);
  printf("\n");
  return 0;
}

}  // namespace

STANDIN_SHELL_COMMAND(sha1, "sha1 TEXT  -- SHA-1 digest of TEXT", RunSha1);
