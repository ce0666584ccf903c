// Reading a heap map snapshot (the text qnd_write_heap_map writes, format in
// HeapMap.h) and drawing it as an SVG picture: one row of page cells per
// arena chunk in address order, a colour per page state and per size class,
// a small run's cells filled to its share of regions in use, the huge
// allocations and cached ranges as bars, a legend and the totals. For the
// engine's shell and the tests; the process's own writer never reads.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace quenda {

struct HeapMapChunk {
  uintptr_t address = 0;
  unsigned arena = 0;
  std::string states, starts, fill;  // 256 characters each
};

struct HeapMapRange {
  uintptr_t address = 0;
  size_t bytes = 0;
};

struct HeapMapSnapshot {
  std::vector<HeapMapChunk> chunks;
  std::vector<HeapMapRange> huge, cached;
  uint64_t mapped = 0, committed = 0, dirty = 0, allocated = 0, arenaAllocated = 0;
};

// False if the text is not a snapshot.
bool ParseHeapMap(const std::string& text, HeapMapSnapshot* snapshot);

// The picture, a standalone SVG document.
std::string HeapMapSvg(const HeapMapSnapshot& snapshot);

}  // namespace quenda
