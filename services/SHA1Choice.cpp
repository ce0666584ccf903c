// Which SHA-1 compression path (SHA1Paths.h) the process uses: the SHA
// extensions where the processor has them, else the SSSE3 schedule, else
// the scalar code, unless a path was forced.
//
// The choice is the processor's, not a measurement's: on the processors
// themselves the vector schedule, running beside the integer rounds, is the
// faster. The AVX encoding of the same code is not chosen: with its
// three-operand forms the compiler keeps more vectors alive and spills them
// to the stack, and it runs slower than the SSSE3 one (see
// bench/services/README.md).
#include "services/CpuFlags.h"
#include "services/SHA1Paths.h"

namespace quenda {
namespace sha1_internal {

namespace {

Path sForcedPath = Path::Automatic;

}  // namespace

bool PathAvailable(Path aPath) {
  switch (aPath) {
    case Path::Ssse3:
      return sse_private::ssse3_enabled;
    case Path::Avx:
      return sse_private::avx_enabled && sse_private::ssse3_enabled;
    case Path::ShaExtensions:
      return cpu_internal::sha_extensions_enabled;
    case Path::Automatic:
    case Path::Scalar:
      break;
  }
  return true;
}

void ForcePath(Path aPath) { sForcedPath = aPath; }

CompressFunction ChosenCompress() {
  switch (sForcedPath) {
    case Path::Scalar:
      return CompressScalar;
    case Path::Ssse3:
      return CompressSsse3;
    case Path::Avx:
      return CompressAvx;
    case Path::ShaExtensions:
      return CompressShaExtensions;
    case Path::Automatic:
      break;
  }
  if (PathAvailable(Path::ShaExtensions)) return CompressShaExtensions;
  if (PathAvailable(Path::Ssse3)) return CompressSsse3;
  return CompressScalar;
}

Path ChosenPath() {
  const CompressFunction chosen = ChosenCompress();
  if (chosen == CompressShaExtensions) return Path::ShaExtensions;
  if (chosen == CompressAvx) return Path::Avx;
  if (chosen == CompressSsse3) return Path::Ssse3;
  return Path::Scalar;
}

}  // namespace sha1_internal
}  // namespace quenda
