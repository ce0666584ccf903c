// Shell command `lz4 TEXT`: compresses TEXT to a raw LZ4 block, decompresses
// it again with the checked decompressor and reports the sizes.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <lz4.h>

#include "engine_standin/ShellCommand.h"
#include "services/Compression.h"

namespace {

// Status 2 means wrong usage, 1 a failed compression or round trip, 0 that the bytes came back
// equal.
int RunLz4(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: lz4 TEXT\n");
    return 2;
  }
  using quenda::Compression::LZ4;
  size_t size = strlen(argv[1]);
  // compress is given no capacity, so the block must already have room for the worst case: 100
  // bytes that do not shrink need up to 116.
  int bound = LZ4_compressBound(int(size));
  std::vector<char> block(size_t(bound > 0 ? bound : 0));
  size_t compressed = LZ4::compress(argv[1], size, block.data());
  if (compressed == 0) {
    fprintf(stderr, "lz4: compression failed\n");
    return 1;
  }
  // The spare byte keeps the buffer non-empty for an empty TEXT and lets an output one byte too
  // long show up as a size mismatch.
  std::vector<char> back(size + 1);
  size_t decompressed = 0;
  // The length is compared before memcmp, so only bytes the decompressor reported are compared.
  if (!LZ4::decompress(block.data(), compressed, back.data(), back.size(), &decompressed) ||
      decompressed != size || memcmp(back.data(), argv[1], size) != 0) {
    fprintf(stderr, "lz4: round trip failed\n");
    return 1;
  }
  printf("LZ4 %s: %zu bytes -> %zu compressed -> %zu decompressed, identical\n",
         LZ4_versionString(), size, compressed, decompressed);
  return 0;
}

}  // namespace

STANDIN_SHELL_COMMAND(lz4, "lz4 TEXT  -- LZ4 block round trip of TEXT, with sizes", RunLz4);
