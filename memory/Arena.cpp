// Arena chunks and page runs: preparing a chunk, lowest-best-fit run
// allocation, splitting, release with merging of free neighbours, the spare
// chunk, large allocations, the release path of arena addresses, and arena
// building.
#include <string.h>

#include "memory/AllocatorInternal.h"

arena_t** arena_slots = nullptr;
size_t max_arenas = 0;

int arena_avail_comp(const arena_chunk_map_t* a, const arena_chunk_map_t* b) {
  size_t a_size = a->bits & ~pagesize_mask;
  size_t b_size = b->bits & ~pagesize_mask;
  int c = (a_size > b_size) - (a_size < b_size);
  if (c != 0) return c;
  // A search key ranks below every element of its size.
  if (a->bits & CHUNK_MAP_SEARCH_KEY) return -1;
  return (a > b) - (a < b);
}

namespace {

inline void* page_address(arena_chunk_t* chunk, size_t ind) {
  return reinterpret_cast<char*>(chunk) + (ind << pagesize_2pow);
}

// Writes size into the high part of a free run's first and last map words,
// keeping their flags.
inline void set_free_run_size(arena_chunk_t* chunk, size_t ind, size_t size) {
  size_t last = ind + (size >> pagesize_2pow) - 1;
  chunk->map[ind].bits = size | (chunk->map[ind].bits & pagesize_mask);
  chunk->map[last].bits = size | (chunk->map[last].bits & pagesize_mask);
}

// A fresh chunk (all zeros) becomes one free run of 255 pages; only its
// header page counts as committed until runs are cut from it.
void prepare_chunk(arena_t* arena, arena_chunk_t* chunk) {
  arena->stats.mapped += chunksize;
  chunk->arena = arena;
  chunk->dirty_npages = 0;
  chunk->map[0].bits = 0;
  constexpr size_t fresh = CHUNK_MAP_DECOMMITTED | CHUNK_MAP_ZEROED;
  for (size_t i = arena_chunk_header_npages; i < chunk_npages; i++) chunk->map[i].bits = fresh;
  chunk->map[arena_chunk_header_npages].bits = arena_max_size | fresh;
  chunk->map[chunk_npages - 1].bits = arena_max_size | fresh;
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
  size_t end = first + (size >> pagesize_2pow);
  for (size_t i = first; i < end;) {
    if (chunk->map[i].bits & CHUNK_MAP_MADVISED) {
      i++;
      continue;
    }
    size_t j = i + 1;
    while (j < end && !(chunk->map[j].bits & CHUNK_MAP_MADVISED)) j++;
    memset(page_address(chunk, i), 0xe5, (j - i) << pagesize_2pow);
    i = j;
  }
}

}  // namespace

void* alloc_run(arena_t* arena, size_t size, bool large, bool zero, zero_pages_t* later) {
  arena_chunk_map_t key;
  key.bits = size | CHUNK_MAP_SEARCH_KEY;
  if (arena_chunk_map_t* mapelm = arena->avail_runs.nsearch(&key)) {
    arena_chunk_t* chunk = chunk_of<arena_chunk_t>(mapelm);
    void* run = page_address(chunk, size_t(mapelm - chunk->map));
    split_run(arena, run, size, large, zero, later);
    return run;
  }

  arena_chunk_t* chunk = arena->spare;
  if (chunk != nullptr) {
    arena->spare = nullptr;
    arena->avail_runs.insert(&chunk->map[arena_chunk_header_npages]);
  } else {
    chunk = static_cast<arena_chunk_t*>(acquire_chunk(chunksize, chunksize, false, true));
    if (chunk == nullptr) return nullptr;
    prepare_chunk(arena, chunk);
  }
  void* run = page_address(chunk, arena_chunk_header_npages);
  split_run(arena, run, size, large, zero, later);
  return run;
}

void split_run(arena_t* arena, void* run, size_t size, bool large, bool zero,
               zero_pages_t* later) {
  arena_chunk_t* chunk = chunk_of<arena_chunk_t>(run);
  size_t ind = page_index(run);
  size_t total = (chunk->map[ind].bits & ~pagesize_mask) >> pagesize_2pow;
  size_t need = size >> pagesize_2pow;
  size_t rem = total - need;
  size_t old_ndirty = chunk->dirty_npages;

  arena->avail_runs.remove(&chunk->map[ind]);
  if (rem > 0) {
    // The tail stays free.
    size_t tail = ind + need;
    chunk->map[tail].bits = (rem << pagesize_2pow) | (chunk->map[tail].bits & pagesize_mask);
    chunk->map[ind + total - 1].bits =
        (rem << pagesize_2pow) | (chunk->map[ind + total - 1].bits & pagesize_mask);
    arena->avail_runs.insert(&chunk->map[tail]);
  }

  // Pages cut from a decommitted or purged stretch count as committed again;
  // dirty pages stop being dirty. Counted locally: the map words written
  // here could otherwise alias the counters.
  constexpr size_t uncommitted = CHUNK_MAP_DECOMMITTED | CHUNK_MAP_MADVISED;
  size_t allocated_bits =
      large ? (CHUNK_MAP_LARGE | CHUNK_MAP_ALLOCATED)
            : (reinterpret_cast<uintptr_t>(run) | CHUNK_MAP_ALLOCATED);
  size_t ncommitted = 0;
  size_t ncleaned = 0;
  for (size_t i = ind; i < ind + need; i++) {
    size_t bits = chunk->map[i].bits;
    ncommitted += (bits & uncommitted) != 0;
    ncleaned += (bits & CHUNK_MAP_DIRTY) != 0;
    if (zero && !(bits & CHUNK_MAP_ZEROED)) {
      if (later != nullptr)
        later->bits[(i - ind) >> 5] |= 1u << ((i - ind) & 31);
      else
        memset(page_address(chunk, i), 0, pagesize);
    }
    chunk->map[i].bits = allocated_bits;
  }
  arena->stats.committed += ncommitted;
  chunk->dirty_npages -= ncleaned;
  arena->dirty_npages -= ncleaned;
  if (large) chunk->map[ind].bits |= size;

  if (chunk->dirty_npages == 0 && old_ndirty != 0) arena->dirty_chunks.remove(chunk);
}

void release_run(arena_t* arena, void* run, bool dirty) {
  arena_chunk_t* chunk = chunk_of<arena_chunk_t>(run);
  size_t run_ind = page_index(run);
  MALLOC_CHECK(3808, run_ind >= arena_chunk_header_npages);
  MALLOC_CHECK(3809, run_ind < chunk_npages);
  size_t size = (chunk->map[run_ind].bits & CHUNK_MAP_LARGE)
                    ? chunk->map[run_ind].bits & ~pagesize_mask
                    : static_cast<arena_run_t*>(run)->bin->run_size;
  size_t run_pages = size >> pagesize_2pow;

  if (dirty) {
    for (size_t i = 0; i < run_pages; i++) {
      MALLOC_CHECK(3822, (chunk->map[run_ind + i].bits & CHUNK_MAP_DIRTY) == 0);
      chunk->map[run_ind + i].bits = CHUNK_MAP_DIRTY;
    }
    if (chunk->dirty_npages == 0) arena->dirty_chunks.insert(chunk);
    chunk->dirty_npages += run_pages;
    arena->dirty_npages += run_pages;
  } else {
    for (size_t i = 0; i < run_pages; i++)
      chunk->map[run_ind + i].bits &= ~(CHUNK_MAP_LARGE | CHUNK_MAP_ALLOCATED);
  }
  set_free_run_size(chunk, run_ind, size);

  // Merge with the free run that follows.
  if (run_ind + run_pages < chunk_npages &&
      !(chunk->map[run_ind + run_pages].bits & CHUNK_MAP_ALLOCATED)) {
    size_t nrun_size = chunk->map[run_ind + run_pages].bits & ~pagesize_mask;
    arena->avail_runs.remove(&chunk->map[run_ind + run_pages]);
    size += nrun_size;
    run_pages = size >> pagesize_2pow;
    MALLOC_CHECK(3862, (chunk->map[run_ind+run_pages-1].bits & ~pagesize_mask) == nrun_size);
    set_free_run_size(chunk, run_ind, size);
  }

  // Merge with the free run that precedes (never the header page).
  if (run_ind > arena_chunk_header_npages &&
      !(chunk->map[run_ind - 1].bits & CHUNK_MAP_ALLOCATED)) {
    size_t prun_size = chunk->map[run_ind - 1].bits & ~pagesize_mask;
    run_ind -= prun_size >> pagesize_2pow;
    arena->avail_runs.remove(&chunk->map[run_ind]);
    size += prun_size;
    run_pages = size >> pagesize_2pow;
    MALLOC_CHECK(3887, (chunk->map[run_ind].bits & ~pagesize_mask) == prun_size);
    set_free_run_size(chunk, run_ind, size);
  }

  arena->avail_runs.insert(&chunk->map[run_ind]);

  if ((chunk->map[arena_chunk_header_npages].bits & (~pagesize_mask | CHUNK_MAP_ALLOCATED)) ==
      arena_max_size)
    retire_chunk(arena, chunk);

  if (arena->dirty_npages > max_dirty_pages) purge_arena(arena, false);
}

void* malloc_large(arena_t* arena, size_t size, bool zero) {
  size = page_ceiling(size);
  zero_pages_t later;
  if (zero) memset(&later, 0, sizeof(later));
  bool locked = arena_lock(arena);
  void* ret = alloc_run(arena, size, true, zero, &later);
  if (ret == nullptr) {
    arena_unlock(arena, locked);
    return nullptr;
  }
  arena->stats.nmalloc_large++;
  arena->stats.allocated_large += size;
  arena_unlock(arena, locked);

  // The run is ours now: zero what needs it without holding the lock, one
  // memset per stretch of pages.
  if (zero) {
    size_t npages = size >> pagesize_2pow;
    for (size_t i = 0; i < npages;) {
      if (!(later.bits[i >> 5] & (1u << (i & 31)))) {
        i++;
        continue;
      }
      size_t j = i + 1;
      while (j < npages && (later.bits[j >> 5] & (1u << (j & 31)))) j++;
      memset(static_cast<char*>(ret) + (i << pagesize_2pow), 0, (j - i) << pagesize_2pow);
      i = j;
    }
  }
  return ret;
}

void free_large(arena_t* arena, void* ptr, size_t size) {
  arena->stats.allocated_large -= size;
  arena->stats.ndalloc_large++;
  release_run(arena, ptr, true);
}

void arena_free_large(arena_t* arena, void* ptr, size_t bits) {
  arena_chunk_t* chunk = chunk_of<arena_chunk_t>(ptr);
  // A large run is released from its first byte only: anywhere else the map
  // gives no size (or the wrong start) and the release would corrupt it.
  size_t size = bits & ~pagesize_mask;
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
  bool locked = arena_lock(arena);
  free_large(arena, ptr, size);
  arena_unlock(arena, locked);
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
    arena_slots[k] = arena;
    return arena;
  }
  _malloc_message("<jemalloc>", ": (malloc) Error initializing arena\n", "", "");
  if (abort_on_error) QND_CRASH();
  return arena_slots[0];
}
