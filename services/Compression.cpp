// The LZ4 block wrapper: size_t sizes and boolean results over LZ4's int API.
#include "services/Compression.h"

// The trusting decompressor is part of the interface; LZ4 marks it
// deprecated.
#define LZ4_DISABLE_DEPRECATE_WARNINGS
#include <lz4.h>

namespace quenda {
namespace Compression {

// Sizes go to LZ4's int parameters unchanged, as the engine expects.

size_t LZ4::compress(const char* aSource, size_t aInputSize, char* aDest) {
  int bound = LZ4_compressBound(int(aInputSize));
  int written = LZ4_compress_default(aSource, aDest, int(aInputSize), bound);
  return written > 0 ? size_t(written) : 0;
}

size_t LZ4::compressLimitedOutput(const char* aSource, size_t aInputSize, char* aDest,
                                  size_t aMaxOutputSize) {
  int written = LZ4_compress_default(aSource, aDest, int(aInputSize), int(aMaxOutputSize));
  return written > 0 ? size_t(written) : 0;
}

bool LZ4::decompress(const char* aSource, char* aDest, size_t aOutputSize) {
  return LZ4_decompress_fast(aSource, aDest, int(aOutputSize)) >= 0;
}

bool LZ4::decompress(const char* aSource, size_t aInputSize, char* aDest, size_t aMaxOutputSize,
                     size_t* aOutputSize) {
  int result = LZ4_decompress_safe(aSource, aDest, int(aInputSize), int(aMaxOutputSize));
  *aOutputSize = result >= 0 ? size_t(result) : 0;
  return result >= 0;
}

}  // namespace Compression
}  // namespace quenda
