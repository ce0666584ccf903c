// The read-ahead hint on arbitrary file contents. The header parser gets
// exactly the bytes a read of the file's start would give, in an allocation
// of that size, so a read outside them stops the run; a non-zero extent must
// be the end of a loadable segment whose program header lies inside those
// bytes. The whole hint then runs on the same contents as a file.
#include <elf.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "engine_loading/EngineLoader.h"

namespace {

uint32_t WordAt(const unsigned char* bytes, size_t offset) {
  uint32_t value;
  memcpy(&value, bytes + offset, sizeof value);
  return value;
}

// Whether `extent` is the end of a loadable segment described inside `bytes`.
bool IsLoadableSegmentEnd(const unsigned char* bytes, size_t count, uint32_t extent) {
  if (count < sizeof(Elf32_Ehdr) || memcmp(bytes, ELFMAG, SELFMAG) != 0 || bytes[EI_CLASS] != ELFCLASS32) {
    return false;
  }
  const uint64_t table = WordAt(bytes, offsetof(Elf32_Ehdr, e_phoff));
  for (uint64_t entry = table; entry + sizeof(Elf32_Phdr) <= count; entry += sizeof(Elf32_Phdr)) {
    if (WordAt(bytes, entry + offsetof(Elf32_Phdr, p_type)) == PT_LOAD &&
        WordAt(bytes, entry + offsetof(Elf32_Phdr, p_offset)) +
                WordAt(bytes, entry + offsetof(Elf32_Phdr, p_filesz)) == extent) {
      return true;
    }
  }
  return false;
}

int sFile = -1;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t count = std::min<size_t>(size, 4096);
  auto bytes = std::make_unique<unsigned char[]>(count);
  memcpy(bytes.get(), data, count);
  const uint32_t extent = quenda::ReadAheadExtent(bytes.get(), count);
  if (extent != 0 && !IsLoadableSegmentEnd(bytes.get(), count, extent)) abort();

  if (sFile < 0) sFile = memfd_create("read-ahead-fuzz", 0);
  if (sFile < 0 || ftruncate(sFile, 0) != 0 || pwrite(sFile, data, size, 0) != ssize_t(size)) abort();
  quenda::ReadAheadLibrary(("/proc/self/fd/" + std::to_string(sFile)).c_str());
  return 0;
}
