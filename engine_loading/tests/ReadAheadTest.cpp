// The read-ahead extent over crafted ELF headers: the end of the furthest
// loadable segment, and nothing for anything else. Every header sits at the
// very end of a readable page followed by an inaccessible one, so a read
// past the bytes handed over faults.
#include <elf.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "engine_loading/EngineLoader.h"

namespace quenda {
namespace {

struct Segment {
  uint32_t type, offset, fileSize;
};

struct Header {
  unsigned char elfClass = ELFCLASS32;
  uint32_t tableOffset = sizeof(Elf32_Ehdr);
  uint16_t entrySize = sizeof(Elf32_Phdr);
  // 0xFFFF serves as the marker here, so a header that really claims 65535 entries cannot be
  // crafted.
  uint16_t entryCount = 0xFFFF;  // default: as many as the segments
  std::vector<Segment> segments;
  // Zero keeps the natural length; another value cuts or extends the bytes, imitating a short
  // read.
  size_t bytesRead = 0;  // default: up to the end of the table
};

// Builds the ELF header and then the program headers, 32 bytes apart whatever `entrySize` claims,
// because ReadAheadExtent steps by 32 too.
std::vector<unsigned char> Craft(const Header& header) {
  uint16_t count = header.entryCount == 0xFFFF ? uint16_t(header.segments.size()) : header.entryCount;
  // Without segments the table offset is left out of the size, so the case with offset 0xFFFFFF00
  // does not ask for a buffer of almost 4 GiB.
  size_t tableEnd = header.segments.empty() ? 0 : header.tableOffset + header.segments.size() * sizeof(Elf32_Phdr);
  std::vector<unsigned char> bytes(std::max(tableEnd, sizeof(Elf32_Ehdr)), 0);
  Elf32_Ehdr ehdr = {};
  memcpy(ehdr.e_ident, ELFMAG, SELFMAG);
  ehdr.e_ident[EI_CLASS] = header.elfClass;
  ehdr.e_phoff = header.tableOffset;
  ehdr.e_phentsize = header.entrySize;
  ehdr.e_phnum = count;
  memcpy(bytes.data(), &ehdr, sizeof ehdr);
  for (size_t i = 0; i < header.segments.size(); i++) {
    Elf32_Phdr phdr = {};
    phdr.p_type = header.segments[i].type;
    phdr.p_offset = header.segments[i].offset;
    phdr.p_filesz = header.segments[i].fileSize;
    phdr.p_memsz = header.segments[i].fileSize;
    memcpy(bytes.data() + header.tableOffset + i * sizeof phdr, &phdr, sizeof phdr);
  }
  // Two segments give 52 + 2 * 32 = 116 bytes, which a `bytesRead` of 100 cuts inside the second
  // entry; a bare 52-byte header grows to 60 with zeros.
  if (header.bytesRead != 0) bytes.resize(header.bytesRead);
  return bytes;
}

// ReadAheadExtent over `bytes` placed right before an inaccessible page.
uint32_t GuardedExtent(const std::vector<unsigned char>& bytes) {
  size_t page = size_t(sysconf(_SC_PAGESIZE));
  // Rounds the bytes up to whole pages and adds the guard page. With 4096-byte pages, 84 bytes
  // give a span of 8192 and start at base + 4012, ending exactly where the guard page begins.
  size_t span = (bytes.size() + page - 1) / page * page + page;
  auto* base = static_cast<unsigned char*>(
      mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  // No case expects this value, so a failed mapping shows up as a failed test and not as an extent
  // of 0.
  if (base == MAP_FAILED) return 0xDEADBEEF;
  mprotect(base + span - page, page, PROT_NONE);
  unsigned char* at = base + span - page - bytes.size();
  memcpy(at, bytes.data(), bytes.size());
  uint32_t extent = ReadAheadExtent(at, bytes.size());
  munmap(base, span);
  return extent;
}

TEST(ReadAheadExtent, IsTheEndOfTheFurthestLoadableSegment) {
  // The rejected tables fail for different reasons. 4070 + 32 = 4102 lies past 4095. With entry
  // size 0 the first check sees just 52, but 52 + 3 * 32 = 148 exceeds the 60 bytes read.
  // 0xFFFFFF00 + 8 * 32 wraps to 0 in 32 bits and passes the first check, so the 64-bit sum of the
  // second has to catch it.
  struct {
    const char* name;
    Header header;
    uint32_t extent;
  } const cases[] = {
      {"two segments", {ELFCLASS32, 52, 32, 0xFFFF, {{PT_LOAD, 0, 0x1200}, {PT_LOAD, 0x2000, 0x345}}}, 0x2345},
      {"furthest first; others ignored",
       {ELFCLASS32, 52, 32, 0xFFFF, {{PT_LOAD, 0x8000, 0x10}, {PT_DYNAMIC, 0x9000, 0x100}, {PT_LOAD, 0, 0x100}}},
       0x8010},
      {"table later in the page", {ELFCLASS32, 3000, 32, 0xFFFF, {{PT_LOAD, 0, 0x4000}}}, 0x4000},
      {"no loadable segment", {ELFCLASS32, 52, 32, 0xFFFF, {{PT_NOTE, 0, 0x4000}}}, 0},
      {"no program headers", {ELFCLASS32, 52, 32, 0, {}}, 0},
      {"64-bit object", {ELFCLASS64, 52, 32, 0xFFFF, {{PT_LOAD, 0, 0x1000}}}, 0},
      {"table ends past byte 4095", {ELFCLASS32, 4070, 32, 0xFFFF, {{PT_LOAD, 0, 0x1000}}}, 0},
      {"table past the bytes read", {ELFCLASS32, 52, 32, 0xFFFF, {{PT_LOAD, 0, 0x1000}, {PT_LOAD, 0, 0x2000}}, 100}, 0},
      {"zero entry size, entries past the bytes read", {ELFCLASS32, 52, 0, 3, {}, 60}, 0},
      {"offset wrapping around", {ELFCLASS32, 0xFFFFFF00, 32, 8, {}, 100}, 0},
      {"truncated header", {ELFCLASS32, 52, 32, 1, {}, 40}, 0},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(GuardedExtent(Craft(test.header)), test.extent) << test.name;
  }
}

// The text is long enough for a header but lacks the magic bytes. The single byte must be turned
// away by the length check before the four magic bytes are compared, or the read would hit the
// guard page.
TEST(ReadAheadExtent, NonElfBytesGetNone) {
  std::vector<unsigned char> text(200, 'x');
  EXPECT_EQ(GuardedExtent(text), 0u);
  std::vector<unsigned char> one = {0x7F};
  EXPECT_EQ(GuardedExtent(one), 0u);
}

// There is no result to check: the test passes if a null path, a file that does not open, a real
// executable and an empty read all return quietly.
TEST(ReadAheadLibrary, GivesUpSilentlyOnAnyFile) {
  ReadAheadLibrary(nullptr);
  ReadAheadLibrary("/nonexistent/library.so");
  ReadAheadLibrary("/proc/self/exe");
  ReadAheadLibrary("/dev/null");
}

}  // namespace
}  // namespace quenda
