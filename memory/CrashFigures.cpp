// The allocator's counters read for a crash report, without its locks: each
// arena record checked by the caller's test of the memory map and by its
// magic before it is read.
#include "memory/CrashFigures.h"

#include "memory/AllocatorInternal.h"

void allocator_read_crash_figures(allocator_crash_figures* out,
                                  bool (*readable)(uintptr_t address, size_t size)) {
  const allocator_state_t& st = allocator_state;
  allocator_crash_figures f = {};
  f.max_arenas = st.max_arenas;
  uintptr_t slots = reinterpret_cast<uintptr_t>(st.arena_slots);
  if (slots != 0 && readable(slots, st.max_arenas * sizeof(arena_t*))) {
    for (size_t i = 0; i < st.max_arenas; i++) {
      const arena_t* arena = st.arena_slots[i];
      uintptr_t at = reinterpret_cast<uintptr_t>(arena);
      if (arena == nullptr || !readable(at, sizeof(arena_t)) || arena->magic != ARENA_MAGIC) continue;
      f.arenas++;
      const arena_stats_t& s = arena->stats;
      f.arena_mapped += s.mapped;
      f.arena_committed_bytes += uint64_t(s.committed) * pagesize;
      f.arena_dirty_bytes += uint64_t(arena->dirty_npages) * pagesize;
      f.small_allocated += s.allocated_small;
      f.large_allocated += s.allocated_large;
      f.small_large_allocations += s.nmalloc_small + s.nmalloc_large;
      f.small_large_releases += s.ndalloc_small + s.ndalloc_large;
    }
  }
  f.huge_allocated = st.huge_stats.allocated;
  f.huge_mapped = st.huge_stats.mapped;
  f.huge_allocations = st.huge_stats.nmalloc;
  f.huge_releases = st.huge_stats.ndalloc;
  f.metadata_mapped = st.meta_mapped;
  f.metadata_committed = st.meta_committed;
  f.recycled_bytes = st.recycled_bytes;
  *out = f;
}
