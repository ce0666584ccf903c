// The memory map, modules, build-ids and exported symbols for the crash
// report (see Modules.h). Static tables only: this runs in a signal handler
// of a process whose heap may be corrupt.
#include "crash_reports/Modules.h"
#include "crash_reports/ReportText.h"

#include <elf.h>
#include <string.h>
#include <unistd.h>

#include "stackwalk/SelfMaps.h"

namespace quenda::crash_reports {
namespace {

// Parses the process's map listing into a table of mappings, then derives modules from the
// mappings that begin with an ELF header. ReadMemoryMap drives both steps and must run before any
// lookup, because the lookups and the ELF parsing itself decide what may be touched by consulting
// the mapping table. Nothing is locked, so one thread at a time may fill the tables. What does not
// fit in them is dropped, and an address in a dropped mapping then counts as unreadable.
constexpr size_t kMaxMappings = 2048;
constexpr size_t kMaxModules = 256;
constexpr size_t kPathPoolSize = 64 * 1024;

// Filled by ReadMemoryMap, in the order of /proc/self/maps (ascending
// addresses); the paths live in sPathPool, each once per run of mappings
// of the same file.
Mapping sMappings[kMaxMappings];
size_t sMappingCount = 0;
Module sModules[kMaxModules];
size_t sModuleCount = 0;
char sPathPool[kPathPoolSize];
size_t sPathPoolUsed = 0;

// Stops at the first character that is not a hex digit and leaves `p` on it: "08048000-0806" gives
// 0x08048000 with `p` at the '-'. With no digits at all the result is 0.
uint64_t ParseHex(const char*& p) {
  uint64_t value = 0;
  for (;; p++) {
    char c = *p;
    if (c >= '0' && c <= '9') value = value * 16 + uint64_t(c - '0');
    else if (c >= 'a' && c <= 'f') value = value * 16 + uint64_t(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') value = value * 16 + uint64_t(c - 'A' + 10);
    else return value;
  }
}

void SkipField(const char*& p) {
  while (*p != ' ' && *p != '\0') p++;
  while (*p == ' ') p++;
}

// Runs before the new mapping is counted, so entry sMappingCount - 1 is the line before. Handing
// back that line's pointer saves pool space and lets ModuleOfPath match without comparing text.
// The placeholder for a full pool does not begin with '/', so FindModules passes over such
// mappings.
const char* KeepPath(const char* path) {
  if (*path == '\0') return "";
  if (sMappingCount > 0 && TextEquals(sMappings[sMappingCount - 1].path, path)) {
    return sMappings[sMappingCount - 1].path;
  }
  size_t length = strlen(path);
  if (sPathPoolUsed + length + 1 > kPathPoolSize) return "(path not kept)";
  char* kept = sPathPool + sPathPoolUsed;
  memcpy(kept, path, length + 1);
  sPathPoolUsed += length + 1;
  return kept;
}

// "08048000-08062000 r-xp 00000000 08:01 1234     /usr/lib/quenda/quenda"
void AddMapping(const char* line) {
  const char* p = line;
  Mapping m = {};
  m.start = uintptr_t(ParseHex(p));
  if (*p++ != '-') return;
  m.end = uintptr_t(ParseHex(p));
  if (*p++ != ' ' || p[0] == '\0' || p[1] == '\0' || p[2] == '\0') return;
  m.readable = p[0] == 'r';
  m.executable = p[2] == 'x';
  SkipField(p);
  m.offset = ParseHex(p);
  while (*p == ' ') p++;
  SkipField(p);  // device
  SkipField(p);  // inode
  m.path = KeepPath(p);
  // Inaccessible anonymous neighbours (guard pages, say, many of them in a
  // row) are one range to the report, so that they do not crowd the table.
  if (sMappingCount > 0) {
    Mapping& last = sMappings[sMappingCount - 1];
    if (last.end == m.start && !last.readable && !m.readable && !last.executable && !m.executable &&
        last.path[0] == '\0' && m.path[0] == '\0') {
      last.end = m.end;
      return;
    }
  }
  if (sMappingCount < kMaxMappings) sMappings[sMappingCount++] = m;
}

// The line buffer and its length live outside the callback because a line may begin in one chunk
// and end in the next. Characters past 1023 are dropped but the line is still parsed, which
// shortens only its path.
bool ReadMapsFile() {
  char chunk[1024];
  char line[1024];
  size_t lineLength = 0;
  ReadSelfMaps(chunk, sizeof chunk, [&](size_t n) {
    for (size_t i = 0; i < n; i++) {
      if (chunk[i] == '\n') {
        line[lineLength] = '\0';
        AddMapping(line);
        lineLength = 0;
      } else if (lineLength + 1 < sizeof line) {
        line[lineLength++] = chunk[i];
      }
    }
    return true;
  });
  return sMappingCount > 0;
}

// Reads memory the program may not own in the sanitizer's sense (another
// frame's padding on a stack, say): byte by byte, uninstrumented.
template <typename T>
__attribute__((no_sanitize("address"))) bool ReadValue(uintptr_t address, T* out) {
  if (!IsReadable(address, sizeof(T))) return false;
  const volatile uint8_t* from = reinterpret_cast<const volatile uint8_t*>(address);
  T value{};
  uint8_t* to = reinterpret_cast<uint8_t*>(&value);
  for (size_t i = 0; i < sizeof(T); i++) to[i] = from[i];
  *out = value;
  return true;
}

// The GNU build-id among the notes at [address, address + size).
void ReadBuildId(Module& module, uintptr_t address, size_t size) {
  uintptr_t end = address + size;
  while (address + sizeof(Elf32_Nhdr) <= end) {
    Elf32_Nhdr note = {};
    if (!ReadValue(address, &note)) return;
    uintptr_t name = address + sizeof note;
    uintptr_t desc = name + ((note.n_namesz + 3) & ~3u);
    uintptr_t next = desc + ((note.n_descsz + 3) & ~3u);
    if (next > end || next <= address) return;
    if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && IsReadable(name, 4) &&
        memcmp(reinterpret_cast<const void*>(name), "GNU", 4) == 0 &&
        note.n_descsz <= sizeof module.buildId && IsReadable(desc, note.n_descsz)) {
      memcpy(module.buildId, reinterpret_cast<const void*>(desc), note.n_descsz);
      module.buildIdSize = note.n_descsz;
      return;
    }
    address = next;
  }
}

// A dynamic entry's address: the loader rewrites some entries to run-time
// addresses in place, others stay file addresses.
uintptr_t DynamicAddress(const Module& module, uintptr_t value) {
  // With a module at 0xf7d00000 and the same bias, 0xf7d001b4 is kept as it is, while 0x1b4
  // becomes 0xf7d001b4.
  return value >= module.start && value < module.end ? value : value + module.bias;
}

// The dynamic symbol table and its strings, from the dynamic section.
void ReadDynamic(Module& module, uintptr_t address, size_t size) {
  uintptr_t symbols = 0, strings = 0, hash = 0;
  size_t stringsSize = 0;
  for (uintptr_t at = address; at + sizeof(Elf32_Dyn) <= address + size; at += sizeof(Elf32_Dyn)) {
    Elf32_Dyn entry = {};
    if (!ReadValue(at, &entry) || entry.d_tag == DT_NULL) break;
    if (entry.d_tag == DT_SYMTAB) symbols = DynamicAddress(module, entry.d_un.d_ptr);
    else if (entry.d_tag == DT_STRTAB) strings = DynamicAddress(module, entry.d_un.d_ptr);
    else if (entry.d_tag == DT_STRSZ) stringsSize = entry.d_un.d_val;
    else if (entry.d_tag == DT_HASH) hash = DynamicAddress(module, entry.d_un.d_ptr);
  }
  if (symbols == 0 || strings == 0 || !IsReadable(strings, stringsSize)) return;
  // The count: the old hash table says it; without one, the linker puts the
  // strings right after the symbols.
  uint32_t count = 0;
  if (hash != 0) {
    if (!ReadValue(hash + 4, &count)) return;
  } else if (strings > symbols) {
    count = uint32_t((strings - symbols) / sizeof(Elf32_Sym));
  }
  if (!IsReadable(symbols, size_t(count) * sizeof(Elf32_Sym))) return;
  module.symbols = symbols;
  module.strings = strings;
  module.symbolCount = count;
  module.stringsSize = stringsSize;
}

// Reads the ELF header at the module's first mapping: bias, build-id and
// dynamic symbols. False if it is not a 32-bit ELF file.
bool ReadElf(Module& module) {
  Elf32_Ehdr header = {};
  if (!ReadValue(module.start, &header) || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS32 || header.e_phentsize != sizeof(Elf32_Phdr)) {
    return false;
  }
  uintptr_t phdrs = module.start + header.e_phoff;
  uintptr_t lowest = UINTPTR_MAX;
  for (unsigned i = 0; i < header.e_phnum; i++) {
    Elf32_Phdr ph = {};
    if (!ReadValue(phdrs + i * sizeof ph, &ph)) return false;
    if (ph.p_type == PT_LOAD && ph.p_vaddr < lowest) lowest = ph.p_vaddr;
  }
  if (lowest == UINTPTR_MAX) return false;
  long pageSize = sysconf(_SC_PAGESIZE);
  module.bias = header.e_type == ET_EXEC ? 0 : module.start - (lowest & ~uintptr_t(pageSize - 1));
  for (unsigned i = 0; i < header.e_phnum; i++) {
    Elf32_Phdr ph = {};
    ReadValue(phdrs + i * sizeof ph, &ph);
    if (ph.p_type == PT_NOTE && module.buildIdSize == 0) {
      ReadBuildId(module, module.bias + ph.p_vaddr, ph.p_memsz);
    } else if (ph.p_type == PT_DYNAMIC) {
      ReadDynamic(module, module.bias + ph.p_vaddr, ph.p_memsz);
    }
  }
  return true;
}

Module* ModuleOfPath(const char* path) {
  for (size_t i = 0; i < sModuleCount; i++) {
    if (sModules[i].path == path || TextEquals(sModules[i].path, path)) return &sModules[i];
  }
  return nullptr;
}

void FindModules() {
  for (size_t i = 0; i < sMappingCount; i++) {
    const Mapping& m = sMappings[i];
    if (m.path[0] != '/') continue;
    if (Module* module = ModuleOfPath(m.path)) {
      // The range grows to cover later mappings of the file, including any gap between them.
      if (m.end > module->end) module->end = m.end;
      continue;
    }
    if (m.offset != 0 || !m.readable || sModuleCount == kMaxModules) continue;
    Module& module = sModules[sModuleCount];
    // The slot may hold leftovers from a file that ReadElf rejected or from an earlier call, and
    // ReadElf looks for a build-id only while buildIdSize is 0.
    module = Module{};
    module.path = m.path;
    module.start = m.start;
    module.end = m.end;
    if (ReadElf(module)) sModuleCount++;
  }
}

}  // namespace

bool ReadMemoryMap() {
  sMappingCount = 0;
  sModuleCount = 0;
  sPathPoolUsed = 0;
  if (!ReadMapsFile()) return false;
  // Needs the complete mapping table, because each ELF read is checked against it.
  FindModules();
  return true;
}

size_t MappingCount() { return sMappingCount; }
// `i` must be below MappingCount(); nothing checks it here.
const Mapping& MappingAt(size_t i) { return sMappings[i]; }
size_t ModuleCount() { return sModuleCount; }
const Module& ModuleAt(size_t i) { return sModules[i]; }

const Mapping* FindMapping(uintptr_t address) {
  for (size_t i = 0; i < sMappingCount; i++) {
    if (address >= sMappings[i].start && address < sMappings[i].end) return &sMappings[i];
  }
  return nullptr;
}

const Module* FindModule(uintptr_t address) {
  for (size_t i = 0; i < sModuleCount; i++) {
    if (address >= sModules[i].start && address < sModules[i].end) return &sModules[i];
  }
  return nullptr;
}

const Module* OwnModule() { return FindModule(reinterpret_cast<uintptr_t>(&ReadMemoryMap)); }

// Steps from mapping to mapping, so a range may span several if they adjoin: for [0x1ff0, 0x2010)
// over 0x1000-0x2000 and 0x2000-0x3000, `address` moves to 0x2000, then 0x3000, and the answer is
// true. A range that wraps is refused; an empty one is accepted.
bool IsReadable(uintptr_t address, size_t size) {
  uintptr_t end = address + size;
  if (end < address) return false;
  while (address < end) {
    const Mapping* m = FindMapping(address);
    if (m == nullptr || !m->readable) return false;
    address = m->end;
  }
  return true;
}

bool ReadWord(uintptr_t address, uint32_t* out) { return ReadValue(address, out); }
bool ReadByte(uintptr_t address, uint8_t* out) { return ReadValue(address, out); }

const char* FindSymbol(const Module& module, uintptr_t address, uintptr_t* offset) {
  const char* best = nullptr;
  for (size_t i = 0; i < module.symbolCount; i++) {
    Elf32_Sym symbol;
    memcpy(&symbol, reinterpret_cast<const void*>(module.symbols + i * sizeof symbol), sizeof symbol);
    if (ELF32_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_shndx == SHN_UNDEF) continue;
    // A symbol at 0x1000 of size 0x20 holds 0x1010 at offset 0x10 but not 0x1020. Symbols of size
    // 0 never match.
    if (address < symbol.st_value || address - symbol.st_value >= symbol.st_size) continue;
    if (symbol.st_name >= module.stringsSize) continue;
    best = reinterpret_cast<const char*>(module.strings + symbol.st_name);
    *offset = address - symbol.st_value;
    break;
  }
  return best;
}

// Returns a pointer into `path` itself: the whole text when it has no slash, an empty string when
// it ends in one.
const char* BaseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; p++) {
    if (*p == '/') base = p + 1;
  }
  return base;
}

}  // namespace quenda::crash_reports
