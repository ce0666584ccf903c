// The process's memory map as the crash report sees it: every mapping of
// /proc/self/maps (read with open/read into static tables, no heap), the
// modules they come from with their load bias and GNU build-id read from
// the mapped ELF notes, and the exported symbol around a code address from
// a module's mapped dynamic symbol table. Every read of mapped memory is
// checked against the table first, so a corrupt module or pointer ends a
// lookup instead of faulting.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace quenda::crash_reports {

// One line of /proc/self/maps. `path` points into the table's text pool;
// empty for anonymous mappings.
struct Mapping {
  uintptr_t start, end;  // [start, end)
  uint64_t offset;       // file offset of `start`
  bool readable, executable;
  const char* path;
};

// The mappings of one file that starts with an ELF header. `bias` is what
// is added to the file's own addresses (0 for the fixed-address executable),
// so that `pc - bias` is the address addr2line takes.
struct Module {
  const char* path;
  uintptr_t start, end;  // lowest and highest address of its mappings
  uintptr_t bias;
  uint8_t buildId[32];
  size_t buildIdSize;  // 0: none found
  // The mapped dynamic symbol table, 0 when there is none.
  uintptr_t symbols, strings;
  size_t symbolCount, stringsSize;
};

// Reads /proc/self/maps and works out the modules; false if the file could
// not be read (the tables are then empty). Call once per crash.
bool ReadMemoryMap();

size_t MappingCount();
const Mapping& MappingAt(size_t i);
size_t ModuleCount();
const Module& ModuleAt(size_t i);

// The mapping that holds `address`, or null.
const Mapping* FindMapping(uintptr_t address);
// The module that holds `address`, or null.
const Module* FindModule(uintptr_t address);
// The executable's module (the one that holds this code), or null.
const Module* OwnModule();

// Whether [address, address + size) lies in readable mappings.
bool IsReadable(uintptr_t address, size_t size);
// Copies a readable value; false (leaving *out alone) when it is not mapped.
bool ReadWord(uintptr_t address, uint32_t* out);
bool ReadByte(uintptr_t address, uint8_t* out);

// The name of the exported function of `module` whose extent holds the
// file address `address`, and the offset into it; null when none does.
const char* FindSymbol(const Module& module, uintptr_t address, uintptr_t* offset);

// The last component of a path.
const char* BaseName(const char* path);

}  // namespace quenda::crash_reports
