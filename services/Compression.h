// Raw LZ4 blocks (no frame, header or checksum) for the engine: sizes as
// size_t, results as byte counts or booleans. Reentrant; nothing allocates,
// logs or crashes. LZ4's own block API is exported under its own names too.
#pragma once

#include <stddef.h>

namespace quenda {
namespace Compression {

class LZ4 {
 public:
  // Needs a destination of LZ4_compressBound(aInputSize) bytes. Bytes
  // written, or 0 when LZ4 fails (inputs above LZ4's maximum included).
  static size_t compress(const char* aSource, size_t aInputSize, char* aDest);

  // Bytes written, or 0 when the block does not fit in aMaxOutputSize.
  static size_t compressLimitedOutput(const char* aSource, size_t aInputSize, char* aDest,
                                      size_t aMaxOutputSize);

  // Trusts its input: aSource must be a well-formed block that decompresses
  // to exactly aOutputSize bytes. True unless LZ4 reports an error.
  static bool decompress(const char* aSource, char* aDest, size_t aOutputSize);

  // For untrusted input: checks it against both sizes. True on success with
  // the decompressed size in *aOutputSize; false with *aOutputSize = 0.
  static bool decompress(const char* aSource, size_t aInputSize, char* aDest,
                         size_t aMaxOutputSize, size_t* aOutputSize);
};

}  // namespace Compression
}  // namespace quenda
