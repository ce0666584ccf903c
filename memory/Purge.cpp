// Dirty-page purging: the per-arena limit, the sweep that gives dirty pages
// back to the kernel, and the two exported purge functions.
#include "memory/AllocatorInternal.h"

void purge_arena(arena_t* arena, purge_extent extent) {
  // Hysteresis: a sweep starts above the limit and goes down to half of it.
  size_t limit = extent == purge_extent::all ? 1 : allocator_state.max_dirty_pages;
  size_t target = limit >> 1;
  arena->stats.nsweep++;

  while (arena->dirty_npages > target) {
    // Highest chunk first, and within it from the top page down, one
    // madvise per stretch of adjacent dirty pages.
    arena_chunk_t* chunk = arena->dirty_chunks.last();
    MALLOC_CHECK(3727, chunk != NULL);
    for_each_page_stretch(
        arena_chunk_header_npages, chunk_npages, stretch_order::descending,
        [chunk](size_t i) { return chunk->map[i].is_dirty(); },
        [&](size_t first, size_t npages) {
          for (size_t i = first; i < first + npages; i++) chunk->map[i].set_purged();
          chunk->dirty_npages -= npages;
          arena->dirty_npages -= npages;
          arena->stats.committed -= npages;
          kernel_calls.madvise_dontneed(page_address(chunk, first), npages << pagesize_2pow);
          arena->stats.nmadvise++;
          arena->stats.purged += npages;
          return chunk->dirty_npages > 0 && arena->dirty_npages > target;
        });
    // The walk stops early only once the chunk or the sweep is done; past
    // that, the downward scan ran into the header page: the chunk counts
    // dirty pages it does not have.
    if (__builtin_expect(chunk->dirty_npages != 0 && arena->dirty_npages > target, 0))
      MALLOC_CHECK_FAILED(3730, "i >= arena_chunk_header_npages");
    if (chunk->dirty_npages == 0) arena->dirty_chunks.remove(chunk);
  }
}

extern "C" void jemalloc_free_dirty_pages() {
  for (size_t k = 0; k < allocator_state.max_arenas; k++) {
    arena_t* arena = allocator_state.arena_slots[k];
    if (arena == nullptr) continue;
    arena_lock_guard hold(arena, arena_lock_when::always);
    purge_arena(arena, purge_extent::all);
  }
}

// Released pages are purged by the sweeps already; nothing more to do.
extern "C" void jemalloc_purge_freed_pages() {}
