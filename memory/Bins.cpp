// Bins and small allocations: run geometry of the 36 size classes, region
// allocation from the lowest free bit, release with double-release
// detection, and the rule that keeps the current run the lowest non-full one.
#include <string.h>

#include "memory/AllocatorInternal.h"

namespace {

// log2 of the powers of two up to 128, at index size - 1.
constexpr uint8_t kLog2[128] = {
    0, 1, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 4,  //
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5,  //
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 6,  //
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7,
};

// floor(2^21 / size) + 1 for size = 16 * k, k = 3 .. 31 (index k - 3): for
// the diffs of a run, (diff * inverse) >> 21 equals diff / size.
constexpr unsigned kInverseShift = 21;
constexpr uint32_t Inverse(uint32_t size) { return (1u << kInverseShift) / size + 1; }
constexpr uint32_t kInverse[] = {
    Inverse(3 * 16),  Inverse(4 * 16),  Inverse(5 * 16),  Inverse(6 * 16),  Inverse(7 * 16),
    Inverse(8 * 16),  Inverse(9 * 16),  Inverse(10 * 16), Inverse(11 * 16), Inverse(12 * 16),
    Inverse(13 * 16), Inverse(14 * 16), Inverse(15 * 16), Inverse(16 * 16), Inverse(17 * 16),
    Inverse(18 * 16), Inverse(19 * 16), Inverse(20 * 16), Inverse(21 * 16), Inverse(22 * 16),
    Inverse(23 * 16), Inverse(24 * 16), Inverse(25 * 16), Inverse(26 * 16), Inverse(27 * 16),
    Inverse(28 * 16), Inverse(29 * 16), Inverse(30 * 16), Inverse(31 * 16),
};

// Class size of bin i.
size_t bin_reg_size(unsigned i) {
  if (i < ntbins) return size_t(4) << i;
  if (i < ntbins + nqbins) return (i - 1) * quantum;
  return size_t(1024) << (i - ntbins - nqbins);
}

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

// Takes the lowest free region; the scan starts at min_free_elm.
inline void* run_reg_alloc(arena_run_t* run, arena_bin_t* bin) {
  for (uint32_t i = run->min_free_elm; i < bin->mask_nelms; i++) {
    uint32_t mask = run->regs_mask[i];
    if (mask != 0) {
      run->regs_mask[i] = mask & (mask - 1);
      run->min_free_elm = i;
      uint32_t regind = (i << 5) + uint32_t(__builtin_ctz(mask));
      return reinterpret_cast<char*>(run) + bin->first_reg_offset + regind * bin->reg_size;
    }
  }
  MALLOC_CHECK(3324, 0);
  return nullptr;
}

// A non-full run for the bin, made current: the lowest of `runs`, else a
// new one. Null (with runcur cleared) if no run can be had.
arena_run_t* bin_nonfull_run(arena_t* arena, arena_bin_t* bin) {
  arena_run_t* run;
  if (arena_chunk_map_t* mapelm = bin->runs.first()) {
    bin->runs.remove_first();
    run = mapelm->small_run();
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

}  // namespace

uint32_t region_index(size_t diff, size_t size) {
  if ((size & (size - 1)) == 0) {
    if (size <= 128) return uint32_t(diff >> kLog2[size - 1]);
    return uint32_t(diff >> (8 + kLog2[(size >> 8) - 1]));
  }
  if (size <= 466) return uint32_t((diff * kInverse[(size >> 4) - 3]) >> kInverseShift);
  return uint32_t(diff / size);
}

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
  arena_bin_t* bin = &arena->bins[size_to_bin(size)];
  size = small_class_size(size);
  MALLOC_CHECK(4212, size == bin->reg_size);

  void* ret;
  {
    arena_lock_guard hold(arena);
    arena_run_t* run = bin->runcur;
    if (run != nullptr && run->nfree > 0) {
      MALLOC_CHECK(4017, run->magic == ARENA_RUN_MAGIC);
    } else {
      run = bin_nonfull_run(arena, bin);
      if (run == nullptr) return nullptr;
    }
    ret = run_reg_alloc(run, bin);
    MALLOC_CHECK(4021, ret != NULL);
    run->nfree--;
    bin->stats.requests++;
    arena->stats.nmalloc_small++;
    arena->stats.allocated_small += size;
  }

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
  memset(ptr, 0xe5, size);

  arena_lock_guard hold(arena);
  uint32_t elm = regind >> 5;
  uint32_t bit = regind & 31;
  if (elm < run->min_free_elm) run->min_free_elm = elm;
  MALLOC_CHECK(3424, (run->regs_mask[elm] & (1U << bit)) == 0);
  run->regs_mask[elm] |= 1U << bit;
  run->nfree++;

  if (run->nfree == bin->nregs) {
    // Completely free: the pages go back to the arena.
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
  } else if (run->nfree == 1 && run != bin->runcur) {
    // The run was full: it competes with runcur, the lower one wins.
    if (bin->runcur == nullptr) {
      bin->runcur = run;
    } else if (run < bin->runcur) {
      if (bin->runcur->nfree > 0) {
        arena_chunk_map_t* runcur_mapelm = map_element_of(bin->runcur);
        // The check of a search for the run, made by the insertion itself.
        if (!bin->runs.insert_if_absent(runcur_mapelm))
          QND_CrashOOL(4649, "bin->runs.search(runcur_mapelm) == NULL");
      }
      bin->runcur = run;
    } else {
      arena_chunk_map_t* run_mapelm = map_element_of(run);
      if (!bin->runs.insert_if_absent(run_mapelm))
        QND_CrashOOL(4661, "bin->runs.search(run_mapelm) == NULL");
    }
  }
  arena->stats.allocated_small -= size;
  arena->stats.ndalloc_small++;
}
