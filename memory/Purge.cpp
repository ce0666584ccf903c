// Dirty-page purging: the per-arena limit, the sweep that gives dirty pages
// back to the kernel, and the two exported purge functions.
#include "memory/AllocatorInternal.h"

size_t max_dirty_pages = 256;

void purge_arena(arena_t* arena, bool all) {
  // Hysteresis: a sweep starts above the limit and goes down to half of it.
  size_t limit = all ? 1 : max_dirty_pages;
  size_t target = limit >> 1;
  arena->stats.nsweep++;

  while (arena->dirty_npages > target) {
    // Highest chunk first, and within it from the top page down, one
    // madvise per stretch of adjacent dirty pages.
    arena_chunk_t* chunk = arena->dirty_chunks.last();
    MALLOC_CHECK(3727, chunk != NULL);
    for (size_t i = chunk_npages - 1; chunk->dirty_npages > 0; i--) {
      MALLOC_CHECK(3730, i >= arena_chunk_header_npages);
      if (!(chunk->map[i].bits & CHUNK_MAP_DIRTY)) continue;

      constexpr size_t dirty_to_madvised = CHUNK_MAP_DIRTY | CHUNK_MAP_MADVISED;
      chunk->map[i].bits ^= dirty_to_madvised;
      size_t npages = 1;
      while (i > arena_chunk_header_npages && (chunk->map[i - 1].bits & CHUNK_MAP_DIRTY)) {
        i--;
        chunk->map[i].bits ^= dirty_to_madvised;
        npages++;
      }
      chunk->dirty_npages -= npages;
      arena->dirty_npages -= npages;
      arena->stats.committed -= npages;
      kernel_calls.madvise_dontneed(reinterpret_cast<char*>(chunk) + (i << pagesize_2pow),
                                    npages << pagesize_2pow);
      arena->stats.nmadvise++;
      arena->stats.purged += npages;
      if (arena->dirty_npages <= target) break;
    }
    if (chunk->dirty_npages == 0) arena->dirty_chunks.remove(chunk);
  }
}

extern "C" void jemalloc_free_dirty_pages() {
  for (size_t k = 0; k < max_arenas; k++) {
    arena_t* arena = arena_slots[k];
    if (arena == nullptr) continue;
    arena_lock_guard hold(arena, arena_lock_always);
    purge_arena(arena, true);
  }
}

// Released pages are purged by the sweeps already; nothing more to do.
extern "C" void jemalloc_purge_freed_pages() {}
