// The read-ahead hint for a library about to be loaded: only the extent up to
// the end of the furthest loadable segment, so trailing symbol tables and
// debugging data are not read.
#include <elf.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "engine_loading/EngineLoader.h"

namespace quenda {
namespace {

constexpr size_t kHeaderBytes = 4096;
constexpr uint32_t kProgramHeaderSize = sizeof(Elf32_Phdr);  // 32

uint32_t Word(const unsigned char* at) {
  uint32_t value;
  memcpy(&value, at, sizeof value);
  return value;
}

uint16_t Half(const unsigned char* at) {
  uint16_t value;
  memcpy(&value, at, sizeof value);
  return value;
}

}  // namespace

uint32_t ReadAheadExtent(const unsigned char* bytes, size_t count) {
  if (count < sizeof(Elf32_Ehdr) || memcmp(bytes, ELFMAG, SELFMAG) != 0 ||
      bytes[EI_CLASS] != ELFCLASS32) {
    return 0;
  }
  uint32_t tableOffset = Word(bytes + offsetof(Elf32_Ehdr, e_phoff));
  uint32_t entrySize = Half(bytes + offsetof(Elf32_Ehdr, e_phentsize));
  uint32_t entryCount = Half(bytes + offsetof(Elf32_Ehdr, e_phnum));
  // The table must end inside the first 4095 bytes by the header's own entry
  // size, and the entries, read 32 bytes apart, inside the bytes actually read.
  if (tableOffset + entryCount * entrySize > kHeaderBytes - 1 || entryCount == 0) return 0;
  if (uint64_t(tableOffset) + uint64_t(entryCount) * kProgramHeaderSize > count) return 0;

  uint32_t furthestEnd = 0;
  for (uint32_t i = 0; i < entryCount; i++) {
    const unsigned char* entry = bytes + tableOffset + i * kProgramHeaderSize;
    if (Word(entry + offsetof(Elf32_Phdr, p_type)) != PT_LOAD) continue;
    uint32_t end = Word(entry + offsetof(Elf32_Phdr, p_offset)) +
                   Word(entry + offsetof(Elf32_Phdr, p_filesz));
    if (end > furthestEnd) furthestEnd = end;
  }
  return furthestEnd;
}

void ReadAheadLibrary(const char* path) {
  if (path == nullptr) return;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  unsigned char header[kHeaderBytes];
  ssize_t count = read(fd, header, sizeof header);
  if (count > 0) {
    uint32_t extent = ReadAheadExtent(header, size_t(count));
    if (extent > 0) readahead(fd, 0, extent);
  }
  close(fd);
}

}  // namespace quenda
