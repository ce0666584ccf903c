// SHA-1 over arbitrary data given in arbitrary pieces, at arbitrary
// alignments: the digest equals that of the whole message given at once, and
// an independent implementation's, and every compression path the processor
// offers gives the scalar path's digest. Each piece sits at the very end of
// an allocation of its own, so reading past it stops the run.
#include <openssl/sha.h>
#include <stdlib.h>
#include <string.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <vector>

#include "services/SHA1.h"
#include "services/SHA1Paths.h"

namespace {

using quenda::sha1_internal::Path;

void DigestOnPath(Path path, const std::vector<uint8_t>& message, quenda::SHA1Sum::Hash& digest) {
  quenda::sha1_internal::ForcePath(path);
  quenda::SHA1Sum sum;
  sum.update(message.data(), uint32_t(message.size()));
  sum.finish(digest);
  quenda::sha1_internal::ForcePath(Path::Automatic);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  // The trailing bytes choose the pieces; what remains is the message.
  std::vector<size_t> pieceLengths(provider.ConsumeIntegralInRange<size_t>(0, 12));
  for (size_t& length : pieceLengths) length = provider.ConsumeIntegralInRange<size_t>(0, 150);
  const size_t misalignment = provider.ConsumeIntegralInRange<size_t>(0, 7);
  const std::vector<uint8_t> message = provider.ConsumeRemainingBytes<uint8_t>();

  quenda::SHA1Sum::Hash whole;
  quenda::SHA1Sum oneShot;
  oneShot.update(message.data(), uint32_t(message.size()));
  oneShot.finish(whole);

  unsigned char reference[SHA_DIGEST_LENGTH];
  SHA1(message.data(), message.size(), reference);
  if (memcmp(whole, reference, sizeof reference) != 0) abort();

  for (Path path : {Path::Scalar, Path::Ssse3, Path::Avx, Path::ShaExtensions}) {
    if (!quenda::sha1_internal::PathAvailable(path)) continue;
    quenda::SHA1Sum::Hash onPath;
    DigestOnPath(path, message, onPath);
    if (memcmp(whole, onPath, sizeof onPath) != 0) abort();
  }

  quenda::SHA1Sum pieces;
  size_t done = 0;
  pieceLengths.push_back(message.size());  // the rest, in one piece
  for (size_t length : pieceLengths) {
    length = std::min(length, message.size() - done);
    if (length == 0) {
      pieces.update(nullptr, 0);
      continue;
    }
    auto* block = static_cast<uint8_t*>(malloc(misalignment + length));
    memcpy(block + misalignment, message.data() + done, length);
    pieces.update(block + misalignment, uint32_t(length));
    free(block);
    done += length;
  }
  quenda::SHA1Sum::Hash split;
  pieces.finish(split);
  if (memcmp(whole, split, sizeof split) != 0) abort();
  return 0;
}
