// Arena chunks and page runs: preparing a chunk, lowest-best-fit run
// allocation, splitting, release with merging of free neighbours, the spare
// chunk, large allocations, the release path of arena addresses, and arena
// building.
#include <string.h>

#include "memory/AllocatorInternal.h"

int arena_avail_comp(const arena_chunk_map_t* a, const arena_chunk_map_t* b) {
  size_t a_size = a->size();
  size_t b_size = b->size();
  int c = (a_size > b_size) - (a_size < b_size);
  if (c != 0) return c;
  // A search key ranks below every element of its size.
  if (a->is_search_key()) return -1;
  return (a > b) - (a < b);
}

namespace {

// Writes size into the high part of a free run's first and last map words,
// keeping their flags.
inline void set_free_run_size(arena_chunk_t* chunk, size_t ind, size_t size) {
  size_t last = ind + (size >> pagesize_2pow) - 1;
  chunk->map[ind].set_free_size(size);
  chunk->map[last].set_free_size(size);
}

// A fresh chunk (all zeros) becomes one free run of 255 pages; only its
// header page counts as committed until runs are cut from it.
void prepare_chunk(arena_t* arena, arena_chunk_t* chunk) {
  arena->stats.mapped += chunksize;
  chunk->arena = arena;
  chunk->dirty_npages = 0;
  chunk->map[0].set_header();
  constexpr size_t fresh = CHUNK_MAP_DECOMMITTED | CHUNK_MAP_ZEROED;
  for (size_t i = arena_chunk_header_npages; i < chunk_npages; i++)
    chunk->map[i].set_free(0, fresh);
  chunk->map[arena_chunk_header_npages].set_free(arena_max_size, fresh);
  chunk->map[chunk_npages - 1].set_free(arena_max_size, fresh);
  arena->stats.committed += arena_chunk_header_npages;
  arena->avail_runs.insert(&chunk->map[arena_chunk_header_npages]);
}

// The chunk is one free run: it becomes the spare, and the previous spare
// goes back to the chunk source.
void retire_chunk(arena_t* arena, arena_chunk_t* chunk) {
  if (arena_chunk_t* spare = arena->spare) {
    if (spare->dirty_npages > 0) {
      arena->dirty_chunks.remove(spare);
      arena->dirty_npages -= spare->dirty_npages;
      arena->stats.committed -= spare->dirty_npages;
    }
    release_chunk(spare, chunksize);
    arena->stats.mapped -= chunksize;
    arena->stats.committed -= arena_chunk_header_npages;
  }
  arena->avail_runs.remove(&chunk->map[arena_chunk_header_npages]);
  arena->spare = chunk;
}

// Fills the released large run at ptr (size bytes) with 0xe5 except for the
// pages purged since its release, one memset per stretch.
void fill_unpurged(arena_chunk_t* chunk, void* ptr, size_t size) {
  size_t first = page_index(ptr);
  for_each_page_stretch(
      first, first + (size >> pagesize_2pow), stretch_order::ascending,
      [chunk](size_t i) { return !chunk->map[i].is_madvised(); },
      [chunk](size_t i, size_t npages) {
        memset(page_address(chunk, i), 0xe5, npages << pagesize_2pow);
        return true;
      });
}

}  // namespace

void* alloc_run(arena_t* arena, size_t size, run_kind kind, zero_fill zero, zero_pages_t* later) {
  arena_chunk_map_t key;
  key.set_search_key(size);
  if (arena_chunk_map_t* mapelm = arena->avail_runs.nsearch(&key)) {
    arena_chunk_t* chunk = chunk_of<arena_chunk_t>(mapelm);
    void* run = page_address(chunk, size_t(mapelm - chunk->map));
    split_run(arena, run, size, kind, zero, later);
    return run;
  }

  arena_chunk_t* chunk = arena->spare;
  if (chunk != nullptr) {
    arena->spare = nullptr;
    arena->avail_runs.insert(&chunk->map[arena_chunk_header_npages]);
  } else {
    chunk = static_cast<arena_chunk_t*>(
        acquire_chunk(chunksize, chunksize, chunk_use::allocation, zero_fill::yes));
    if (chunk == nullptr) return nullptr;
    prepare_chunk(arena, chunk);
  }
  void* run = page_address(chunk, arena_chunk_header_npages);
  split_run(arena, run, size, kind, zero, later);
  return run;
}

void split_run(arena_t* arena, void* run, size_t size, run_kind kind, zero_fill zero,
               zero_pages_t* later) {
  arena_chunk_t* chunk = chunk_of<arena_chunk_t>(run);
  size_t ind = page_index(run);
  size_t total = chunk->map[ind].size() >> pagesize_2pow;
  size_t need = size >> pagesize_2pow;
  size_t rem = total - need;
  size_t old_ndirty = chunk->dirty_npages;

  arena->avail_runs.remove(&chunk->map[ind]);
  if (rem > 0) {
    // The tail stays free.
    size_t tail = ind + need;
    set_free_run_size(chunk, tail, rem << pagesize_2pow);
    arena->avail_runs.insert(&chunk->map[tail]);
  }

  // Pages cut from a decommitted or purged stretch count as committed again;
  // dirty pages stop being dirty. Counted locally: the map words written
  // here could otherwise alias the counters.
  size_t ncommitted = 0;
  size_t ncleaned = 0;
  for (size_t i = ind; i < ind + need; i++) {
    arena_chunk_map_t& page = chunk->map[i];
    ncommitted += page.is_uncommitted();
    ncleaned += page.is_dirty();
    if (zero == zero_fill::yes && !page.is_zeroed()) {
      if (later != nullptr)
        later->add(i - ind);
      else
        memset(page_address(chunk, i), 0, pagesize);
    }
    if (kind == run_kind::large)
      page.set_large(0);
    else
      page.set_small(run);
  }
  arena->stats.committed += ncommitted;
  chunk->dirty_npages -= ncleaned;
  arena->dirty_npages -= ncleaned;
  if (kind == run_kind::large) chunk->map[ind].set_large(size);

  if (chunk->dirty_npages == 0 && old_ndirty != 0) arena->dirty_chunks.remove(chunk);
}

void release_run(arena_t* arena, void* run, release_as pages) {
  arena_chunk_t* chunk = chunk_of<arena_chunk_t>(run);
  size_t run_ind = page_index(run);
  MALLOC_CHECK(3808, run_ind >= arena_chunk_header_npages);
  MALLOC_CHECK(3809, run_ind < chunk_npages);
  size_t size = chunk->map[run_ind].is_large() ? chunk->map[run_ind].size()
                                               : static_cast<arena_run_t*>(run)->bin->run_size;
  size_t run_pages = size >> pagesize_2pow;

  if (pages == release_as::dirty) {
    for (size_t i = 0; i < run_pages; i++) {
      MALLOC_CHECK(3822, !chunk->map[run_ind + i].is_dirty());
      chunk->map[run_ind + i].set_free(0, CHUNK_MAP_DIRTY);
    }
    if (chunk->dirty_npages == 0) arena->dirty_chunks.insert(chunk);
    chunk->dirty_npages += run_pages;
    arena->dirty_npages += run_pages;
  } else {
    for (size_t i = 0; i < run_pages; i++)
      chunk->map[run_ind + i].clear_allocated();
  }
  set_free_run_size(chunk, run_ind, size);

  // Merge with the free run that follows.
  if (run_ind + run_pages < chunk_npages &&
      !chunk->map[run_ind + run_pages].is_allocated()) {
    size_t nrun_size = chunk->map[run_ind + run_pages].size();
    arena->avail_runs.remove(&chunk->map[run_ind + run_pages]);
    size += nrun_size;
    run_pages = size >> pagesize_2pow;
    MALLOC_CHECK(3862, chunk->map[run_ind + run_pages - 1].size() == nrun_size);
    set_free_run_size(chunk, run_ind, size);
  }

  // Merge with the free run that precedes (never the header page).
  if (run_ind > arena_chunk_header_npages &&
      !chunk->map[run_ind - 1].is_allocated()) {
    size_t prun_size = chunk->map[run_ind - 1].size();
    run_ind -= prun_size >> pagesize_2pow;
    arena->avail_runs.remove(&chunk->map[run_ind]);
    size += prun_size;
    run_pages = size >> pagesize_2pow;
    MALLOC_CHECK(3887, chunk->map[run_ind].size() == prun_size);
    set_free_run_size(chunk, run_ind, size);
  }

  arena->avail_runs.insert(&chunk->map[run_ind]);

  if (chunk->map[arena_chunk_header_npages].is_free_run_of(arena_max_size))
    retire_chunk(arena, chunk);

  if (arena->dirty_npages > allocator_state.max_dirty_pages)
    purge_arena(arena, purge_extent::half_limit);
}

void* malloc_large(arena_t* arena, size_t size, zero_fill zero) {
  size = page_ceiling(size);
  zero_pages_t later;
  if (zero == zero_fill::yes) memset(&later, 0, sizeof(later));
  void* ret;
  {
    arena_lock_guard hold(arena);
    ret = alloc_run(arena, size, run_kind::large, zero, &later);
    if (ret == nullptr) return nullptr;
    arena->stats.nmalloc_large++;
    arena->stats.allocated_large += size;
  }

  // The run is ours now: zero what needs it without holding the lock, one
  // memset per stretch of pages.
  if (zero == zero_fill::yes) {
    for_each_page_stretch(
        0, size >> pagesize_2pow, stretch_order::ascending,
        [&later](size_t i) { return later.has(i); },
        [ret](size_t i, size_t npages) {
          memset(static_cast<char*>(ret) + (i << pagesize_2pow), 0, npages << pagesize_2pow);
          return true;
        });
  }
  return ret;
}

void free_large(arena_t* arena, void* ptr, size_t size) {
  arena->stats.allocated_large -= size;
  arena->stats.ndalloc_large++;
  release_run(arena, ptr, release_as::dirty);
}

void arena_free_large(arena_t* arena, void* ptr, const arena_chunk_map_t* mapelm) {
  arena_chunk_t* chunk = chunk_of<arena_chunk_t>(ptr);
  // A large run is released from its first byte only: anywhere else the map
  // gives no size (or the wrong start) and the release would corrupt it.
  size_t size = mapelm->size();
  MALLOC_CHECK(4500, size != 0 && (reinterpret_cast<uintptr_t>(ptr) & pagesize_mask) == 0);
  if (__libc_single_threaded) {
    // Nobody else can see the run before this call returns, so it is filled
    // after the release; the pages the release's sweep purged read back as
    // zeros whatever was written to them, and writing them would only fault
    // them back in.
    free_large(arena, ptr, size);
    fill_unpurged(chunk, ptr, size);
    return;
  }
  // The bytes are still the caller's: fill them before taking the lock.
  memset(ptr, 0xe5, size);
  arena_lock_guard hold(arena);
  free_large(arena, ptr, size);
}

bool arena_init(arena_t* arena) {
  if (!malloc_mutex_init(&arena->lock)) return false;
  arena->stats = arena_stats_t{};
  arena->dirty_chunks.init();
  arena->spare = nullptr;
  arena->dirty_npages = 0;
  arena->avail_runs.init();
  bins_init(arena);
  arena->magic = ARENA_MAGIC;
  return true;
}

arena_t* arena_create() {
  auto* arena = static_cast<arena_t*>(meta_alloc(sizeof(arena_t)));
  if (arena == nullptr || !arena_init(arena)) return nullptr;
  return arena;
}

arena_t* arena_build(size_t k) {
  if (arena_t* arena = arena_create()) {
    allocator_state.arena_slots[k] = arena;
    return arena;
  }
  _malloc_message("<jemalloc>", ": (malloc) Error initializing arena\n", "", "");
  if (allocator_state.abort_on_error) QND_CRASH();
  return allocator_state.arena_slots[0];
}
