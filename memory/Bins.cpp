// Bins and small allocations: run geometry of the 36 size classes, region
// allocation from the lowest free bit, release with double-release
// detection, and the rule that keeps the current run the lowest non-full one.
#include <emmintrin.h>
#include <string.h>

#include "memory/AllocatorInternal.h"

namespace {

struct run_fit {
  size_t run_size;
  uint32_t nregs, mask_nelms, first_reg_offset;
};

// As many regions as fit in run_size bytes after a header with one mask bit
// per region.
run_fit fit_run(size_t run_size, size_t reg_size) {
  uint32_t n = uint32_t((run_size - arena_run_header_size) / reg_size);
  for (;;) {
    uint32_t words = (n + 31) / 32;
    uint32_t offset = uint32_t(run_size - n * reg_size);
    if (arena_run_header_size + 4 * (words - 1) <= offset) return {run_size, n, words, offset};
    n--;
  }
}

// Takes the lowest free region and returns its index; the scan starts at
// min_free_elm.
inline uint32_t run_reg_take(arena_run_t* run, uint32_t mask_nelms) {
  for (uint32_t i = run->min_free_elm; i < mask_nelms; i++) {
    uint32_t mask = run->regs_mask[i];
    if (mask != 0) {
      run->regs_mask[i] = mask & (mask - 1);
      run->min_free_elm = i;
      return (i << 5) + uint32_t(__builtin_ctz(mask));
    }
  }
  MALLOC_CHECK_FAILED(3324, "0");
}

// A non-full run for the bin, made current: the lowest of `runs`, else a
// new one. Null (with runcur cleared) if no run can be had.
__attribute__((noinline)) arena_run_t* bin_nonfull_run(arena_t* arena, arena_bin_t* bin) {
  arena_run_t* run;
  if (!bin->runs.empty()) {
    run = bin->runs.remove_first()->small_run();
    bin->stats.reruns++;
  } else {
    run = static_cast<arena_run_t*>(
        alloc_run(arena, bin->run_size, run_kind::small, zero_fill::no));
    if (run == nullptr) {
      bin->runcur = nullptr;
      return nullptr;
    }
    run->bin = bin;
    uint32_t last = bin->mask_nelms - 1;
    for (uint32_t i = 0; i < last; i++) run->regs_mask[i] = ~0u;
    run->regs_mask[last] = ~0u >> ((32 - bin->nregs % 32) % 32);
    run->min_free_elm = 0;
    run->nfree = bin->nregs;
    run->magic = ARENA_RUN_MAGIC;
    bin->stats.newruns++;
    bin->stats.curruns++;
    if (bin->stats.curruns > bin->stats.maxruns) bin->stats.maxruns = bin->stats.curruns;
  }
  bin->runcur = run;
  MALLOC_CHECK(4035, bin->runcur->magic == ARENA_RUN_MAGIC);
  MALLOC_CHECK(4036, bin->runcur->nfree > 0);
  return run;
}

// A run whose release just made it completely free, or gave a full run its
// first free region; caller holds the lock.
// - Completely free: the pages go back to the arena.
// - Full until now: the run competes with runcur, the lower one wins.
__attribute__((noinline)) void bin_run_regained(arena_t* arena, arena_bin_t* bin,
                                                arena_run_t* run) {
  if (run->nfree == bin->nregs) {
    if (run == bin->runcur) {
      bin->runcur = nullptr;
    } else if (bin->nregs != 1) {
      arena_chunk_map_t* run_mapelm = map_element_of(run);
      MALLOC_CHECK(4619, bin->runs.search(run_mapelm) == run_mapelm);
      bin->runs.remove(run_mapelm);
    }
    run->magic = 0;
    release_run(arena, run, release_as::dirty);
    bin->stats.curruns--;
  } else if (bin->runcur == nullptr) {
    bin->runcur = run;
  } else if (run < bin->runcur) {
    if (bin->runcur->nfree > 0) {
      arena_chunk_map_t* runcur_mapelm = map_element_of(bin->runcur);
      // The check of a search for the run, made by the insertion itself.
      if (!bin->runs.insert_if_absent(runcur_mapelm))
        MALLOC_CHECK_FAILED(4649, "bin->runs.search(runcur_mapelm) == NULL");
    }
    bin->runcur = run;
  } else {
    arena_chunk_map_t* run_mapelm = map_element_of(run);
    if (!bin->runs.insert_if_absent(run_mapelm))
      MALLOC_CHECK_FAILED(4661, "bin->runs.search(run_mapelm) == NULL");
  }
}

// Overwrites a released region of `size` bytes (a class size) with 0xe5.
// Regions of the quantum classes are 16-byte aligned multiples of 16 bytes:
// up to 128 bytes, a few aligned 16-byte stores, with no call and no
// dispatch on the size; tiny regions take one or two word stores; larger
// ones memset, whose block loop wins there.
inline void fill_released(void* ptr, size_t size) {
  constexpr uint32_t kWord = 0xe5e5e5e5u;
  if (size <= 8) {
    memcpy(ptr, &kWord, 4);
    if (size == 8) memcpy(static_cast<char*>(ptr) + 4, &kWord, 4);
  } else if (size <= 128) {
    const __m128i bytes = _mm_set1_epi32(int(kWord));
    char* p = static_cast<char*>(ptr);
    char* end = p + size;
    do {
      _mm_store_si128(reinterpret_cast<__m128i*>(p), bytes);
      p += 16;
      // Keeps the loop a loop of vector stores rather than a memset call.
      asm("" : "+r"(p));
    } while (p != end);
  } else {
    memset(ptr, 0xe5, size);
  }
}

}  // namespace

void bins_init(arena_t* arena) {
  for (unsigned i = 0; i < nbins; i++) {
    arena_bin_t* bin = &arena->bins[i];
    bin->runcur = nullptr;
    bin->runs.init();
    bin->reg_size = bin_reg_size(i);
    run_fit good = fit_run(pagesize, bin->reg_size);
    if (i >= ntbins) {
      // Grow the run a page at a time while header and slack stay above
      // 61/4096 (about 1.5 %) of it.
      for (;;) {
        run_fit next = fit_run(good.run_size + pagesize, bin->reg_size);
        if (next.run_size > arena_max_size) break;
        if (size_t(next.first_reg_offset) * 4096 <= 61 * next.run_size) break;
        good = next;
      }
    }
    bin->run_size = good.run_size;
    bin->nregs = good.nregs;
    bin->mask_nelms = good.mask_nelms;
    bin->first_reg_offset = good.first_reg_offset;
    bin->stats = malloc_bin_stats_t{};
  }
}

void* malloc_small(arena_t* arena, size_t size, zero_fill zero) {
  size_t index = (size - 1) >> 2;
  arena_bin_t* bin = &arena->bins[small_sizes.bin[index]];
  size = small_sizes.size[index];
  MALLOC_CHECK(4212, size == bin->reg_size);

  arena_lock_guard hold(arena);
  arena_run_t* run = bin->runcur;
  if (__builtin_expect(run != nullptr && run->nfree > 0, 1)) {
    MALLOC_CHECK(4017, run->magic == ARENA_RUN_MAGIC);
  } else {
    run = bin_nonfull_run(arena, bin);
    if (run == nullptr) return nullptr;
  }
  uint32_t regind = run_reg_take(run, bin->mask_nelms);
  run->nfree--;
  bin->stats.requests++;
  arena->stats.nmalloc_small++;
  arena->stats.allocated_small += size;
  hold.unlock();

  // The region is ours, and a run's geometry never changes: its address is
  // worked out without the lock.
  void* ret = reinterpret_cast<char*>(run) + bin->first_reg_offset + regind * size;
  MALLOC_CHECK(4021, ret != NULL);
  if (zero == zero_fill::yes) memset(ret, 0, size);
  return ret;
}

void free_small(arena_t* arena, void* ptr, arena_chunk_map_t* mapelm) {
  // The run, its bin and the region's place in it do not change while the
  // region is allocated: check and fill before taking the lock.
  arena_run_t* run = mapelm->small_run();
  MALLOC_CHECK(4592, run->magic == ARENA_RUN_MAGIC);
  arena_bin_t* bin = run->bin;
  size_t size = bin->reg_size;
  size_t diff = reinterpret_cast<uintptr_t>(ptr) - reinterpret_cast<uintptr_t>(run) -
                bin->first_reg_offset;
  uint32_t regind = region_index(diff, size);
  MALLOC_CHECK(3417, diff == regind * size);
  MALLOC_CHECK(3418, regind < bin->nregs);
  fill_released(ptr, size);

  arena_lock_guard hold(arena);
  uint32_t elm = regind >> 5;
  uint32_t bit = regind & 31;
  if (elm < run->min_free_elm) run->min_free_elm = elm;
  MALLOC_CHECK(3424, (run->regs_mask[elm] & (1U << bit)) == 0);
  run->regs_mask[elm] |= 1U << bit;
  uint32_t nfree = ++run->nfree;
  if (__builtin_expect(nfree == bin->nregs || (nfree == 1 && run != bin->runcur), 0))
    bin_run_regained(arena, bin, run);
  arena->stats.allocated_small -= size;
  arena->stats.ndalloc_small++;
}
