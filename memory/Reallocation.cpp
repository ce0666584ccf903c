// Aligned allocation and reallocation: the granted size of an allocation,
// aligned requests (ordinary classes, trimmed runs, or chunks), resizing in
// place where the class allows it, growing and shrinking large runs and huge
// allocations in place, and moving otherwise.
#include <string.h>

#include <algorithm>

#include "memory/AllocatorInternal.h"

namespace {

// An over-sized large run of run_size bytes is cut to size bytes at the
// alignment; the head and tail pieces go back unused (not dirty).
void* alloc_aligned_run(arena_t* arena, size_t alignment, size_t size, size_t run_size) {
  arena_lock_guard hold(arena);
  char* r = static_cast<char*>(alloc_run(arena, run_size, run_kind::large, zero_fill::no));
  if (r == nullptr) return nullptr;
  arena_chunk_t* chunk = chunk_of<arena_chunk_t>(r);

  // Splits the large run at `run` (run_len bytes) after `keep` bytes and
  // gives back the piece that is not wanted: the first `keep` bytes (head)
  // or the rest (tail).
  enum class unwanted { head, tail };
  auto cut = [&](char* run, size_t keep, size_t run_len, unwanted piece) {
    size_t ind = page_index(run);
    chunk->map[ind].set_large(keep);
    chunk->map[ind + (keep >> pagesize_2pow)].set_large(run_len - keep);
    release_run(arena, piece == unwanted::head ? run : run + keep, release_as::clean);
  };

  char* ret = r;
  size_t offset = reinterpret_cast<uintptr_t>(r) & (alignment - 1);
  if (offset == 0) {
    cut(r, size, run_size, unwanted::tail);
  } else {
    size_t lead = alignment - offset;
    cut(r, lead, run_size, unwanted::head);
    ret = r + lead;
    size_t trail = run_size - lead - size;
    if (trail != 0) cut(ret, size, size + trail, unwanted::tail);
  }
  arena->stats.nmalloc_large++;
  arena->stats.allocated_large += size;
  return ret;
}

// Resizes the large run at ptr (old bytes) to size bytes in place if its
// page count allows: shrinking always, growing into a free run that follows.
bool resize_large(void* ptr, size_t size, size_t old) {
  char* p = static_cast<char*>(ptr);
  size_t psize = page_ceiling(size);
  if (psize == old) {
    if (size < old) memset(p + size, 0xe5, old - size);
    return true;
  }
  arena_chunk_t* chunk = chunk_of<arena_chunk_t>(ptr);
  arena_t* arena = chunk->arena;
  MALLOC_CHECK(4841, arena->magic == ARENA_MAGIC);
  size_t pageind = page_index(ptr);

  if (psize < old) {
    memset(p + size, 0xe5, old - size);  // still the caller's bytes
    arena_lock_guard hold(arena);
    chunk->map[pageind].set_large(psize);
    chunk->map[pageind + (psize >> pagesize_2pow)].set_large(old - psize);
    release_run(arena, p + psize, release_as::dirty);
    arena->stats.allocated_large -= old - psize;
    return true;
  }

  size_t oldsize = old;
  MALLOC_CHECK(4779, oldsize == chunk->map[pageind].size());
  arena_lock_guard hold(arena);
  size_t next = pageind + (old >> pagesize_2pow);
  if (next < chunk_npages && !chunk->map[next].is_allocated() &&
      chunk->map[next].size() >= psize - old) {
    split_run(arena, page_address(chunk, next), psize - old, run_kind::large, zero_fill::no);
    chunk->map[pageind].set_large(psize);
    chunk->map[next].set_large(0);
    arena->stats.allocated_large += psize - old;
    return true;
  }
  return false;
}

// Whether a small request of size bytes has the class of the granted size old.
bool same_small_class(size_t size, size_t old) {
  if (size <= 8) return old <= 8 && small_class_size(size) == old;
  if (size <= small_max) return old >= 9 && old <= small_max && small_class_size(size) == old;
  return old > small_max && old <= bin_max_size && small_class_size(size) == old;
}

void* move_allocation(void* ptr, size_t old, void* ret, size_t size) {
  if (ret == nullptr) return nullptr;
  memcpy(ret, ptr, std::min(size, old));
  dealloc(ptr);
  return ret;
}

}  // namespace

size_t allocated_size(const void* ptr) {
  if (chunk_offset(ptr) == 0) return huge_size(ptr);
  const arena_chunk_map_t* mapelm = map_element_of(ptr);
  MALLOC_CHECK(4493, mapelm->is_allocated());
  if (!mapelm->is_large()) {
    arena_run_t* run = mapelm->small_run();
    MALLOC_CHECK(4496, run->magic == ARENA_RUN_MAGIC);
    return run->bin->reg_size;
  }
  size_t ret = mapelm->size();
  MALLOC_CHECK(4500, ret != 0);
  return ret;
}

void* alloc_aligned(arena_t* arena, size_t alignment, size_t size) {
  size_t ceil_size = (size + alignment - 1) & ~(alignment - 1);
  if (ceil_size < size) return nullptr;
  // Every class keeps its regions at multiples of the largest power of two
  // dividing its size, and pages are page-aligned.
  if (ceil_size <= pagesize || (alignment <= pagesize && ceil_size <= arena_max_size)) {
    return ceil_size <= bin_max_size ? malloc_small(arena, ceil_size, zero_fill::no)
                                     : malloc_large(arena, ceil_size, zero_fill::no);
  }

  alignment = page_ceiling(alignment);
  ceil_size = page_ceiling(size);
  if (ceil_size < size || ceil_size + alignment < ceil_size) return nullptr;
  size_t run_size = ceil_size >= alignment ? ceil_size + alignment - pagesize
                                           : 2 * alignment - pagesize;
  if (run_size <= arena_max_size) return alloc_aligned_run(arena, alignment, ceil_size, run_size);
  return huge_alloc(ceil_size, std::max(alignment, chunksize), zero_fill::no);
}

void* realloc_core(arena_t* arena, void* ptr, size_t size) {
  size_t old = allocated_size(ptr);
  char* p = static_cast<char*>(ptr);

  if (size <= arena_max_size) {
    bool in_place;
    if (size <= bin_max_size) {
      in_place = same_small_class(size, old);
    } else if (old > bin_max_size && old <= arena_max_size) {
      if (chunk_offset(ptr) != 0) {
        if (resize_large(ptr, size, old)) return ptr;
        in_place = false;
      } else {
        in_place = page_ceiling(size) == old;  // huge with a small recorded size
      }
    } else {
      in_place = false;
    }
    if (in_place) {
      if (size < old) memset(p + size, 0xe5, old - size);
      return ptr;
    }
    void* ret = size <= bin_max_size ? malloc_small(arena, size, zero_fill::no)
                                     : malloc_large(arena, size, zero_fill::no);
    return move_allocation(ptr, old, ret, size);
  }

  if (old > arena_max_size && chunk_ceiling(size) == chunk_ceiling(old)) {
    // Same chunks: the allocation stays; only its recorded size may grow.
    if (size < old) memset(p + size, 0xe5, old - size);
    size_t psize = page_ceiling(size);
    if (psize > old) {
      malloc_mutex_lock(&allocator_state.huge_mtx);
      extent_node_t* node = live_huge_node(ptr);
      node->size = psize;
      allocator_state.huge_stats.allocated += psize - old;
      malloc_mutex_unlock(&allocator_state.huge_mtx);
    }
    return ptr;
  }
  void* ret = huge_alloc(size, chunksize, zero_fill::no);
  if (ret == nullptr || chunk_offset(ptr) != 0) return move_allocation(ptr, old, ret, size);
  // From chunks to chunks: the kernel moves the pages instead of a copy, and
  // the old range, given fresh pages, is released as free releases it.
  if (move_pages(ret, ptr, page_ceiling(std::min(size, old)))) {
    huge_free(ptr);
  } else {
    huge_abandon(ptr);
  }
  return ret;
}
