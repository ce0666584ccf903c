// The allocator's counters as a crash report reads them: without its locks
// (the crash may have happened with one held) and without trusting its
// records (the heap may be corrupt), so the figures may be torn.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct allocator_crash_figures {
  size_t arenas;      // arena records found sound
  size_t max_arenas;  // arena slots
  size_t arena_mapped;
  uint64_t arena_committed_bytes;
  uint64_t arena_dirty_bytes;
  size_t small_allocated, large_allocated;
  uint64_t small_large_allocations, small_large_releases;
  size_t huge_allocated, huge_mapped;
  uint64_t huge_allocations, huge_releases;
  size_t metadata_mapped, metadata_committed;
  size_t recycled_bytes;
};

// Fills `out`. Every arena record is read only when `readable` says its
// bytes are mapped and readable, and counted only when its magic is right.
void allocator_read_crash_figures(allocator_crash_figures* out,
                                  bool (*readable)(uintptr_t address, size_t size));
