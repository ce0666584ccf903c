// The allocator driven by arbitrary sequences of malloc, calloc, realloc,
// memalign, free and purging on an arena of its own, checked against a model of what
// is live and what each block holds: every block is at least as large as
// asked and aligned as asked, overlaps no other live block, comes zeroed
// from calloc, keeps its contents until it is released and keeps its prefix
// through realloc; after each input has released everything, the arena's
// and the huge allocations' byte counts are back where they were. The
// allocator's own consistency checks must never fire, and the heap check
// must find every record consistent after every operation.
//
// Built a second time with QUENDA_FUZZ_GUARDED (allocator_guarded_fuzzer):
// guarded sampling on at rate 1 into a few slots, and every request of at
// most a page offered to it first, as the public entry points do, so that
// guarded and arena blocks mix in every run; the heap check then proves the
// slot records too.
#include <stdio.h>
#include <string.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <iterator>
#include <map>
#include <vector>

#include "failure/Assertions.h"
#include "fuzz/FuzzCheck.h"
#include "heap_observers/HeapCheckInternal.h"
#include "memory/AllocatorInternal.h"
#include "memory/tests/BlockPattern.h"
#ifdef QUENDA_FUZZ_GUARDED
#include "guarded/GuardedSampling.h"
#include "memory/Hooks.h"
#endif

// The allocator's consistency checks end here: say which one failed, then
// stop the run as a crash.
extern "C" {
const char* gQndCrashReason = nullptr;
void QND_CrashOOL(int line, const char* condition) {
  fprintf(stderr, "allocator consistency check %d failed: %s\n", line, condition);
  __builtin_trap();
}
}

namespace {

#ifdef QUENDA_FUZZ_GUARDED
constexpr bool kGuarded = true;
constexpr unsigned kGuardedSlots = 4;
#else
constexpr bool kGuarded = false;
// Stand-ins, never called, so that the paths below compile in both builds.
inline void* guarded_alloc(size_t, size_t, bool) { return nullptr; }
inline bool guarded_owns(const void*) { return false; }
inline void guarded_release(void*) {}
inline size_t guarded_size(const void*) { return 0; }
#endif

struct Block {
  unsigned char* p;
  size_t size;
  unsigned char tag;
};

// Blocks are written and checked in full up to this size, beyond it only
// their first and last pages (under emulation a full pass over megabytes on
// every step would starve the search).
constexpr size_t kFullWrite = 16 * 1024;

// Whether [p, p + n) holds `value` where a block of that size is checked.
bool BlockHolds(const unsigned char* p, size_t n, unsigned char value) {
  return HoldsPattern(p, n, value, kFullWrite);
}

void Fill(const Block& b) { FillPattern(b.p, b.size, b.tag, kFullWrite); }

// Requests that would take the live blocks past this are left out: a 32-bit
// process beside the sanitizer's shadow has little address space to spare.
constexpr size_t kLiveBudget = 48 << 20;

class Model {
 public:
  explicit Model(arena_t* arena) : mArena(arena) {}

  void Malloc(size_t size, bool zero) {
    if (mLiveBytes + size > kLiveBudget) return;
    auto* p = static_cast<unsigned char*>(Allocate(size, zero));
    if (p == nullptr) return;
    if (zero) FUZZ_CHECK(BlockHolds(p, size, 0));
    Add(p, size);
  }

  void Memalign(size_t alignment, size_t size) {
    if (mLiveBytes + size + alignment > kLiveBudget) return;
    void* guarded = kGuarded && alignment <= pagesize && size <= pagesize
                        ? guarded_alloc(size, alignment, false)
                        : nullptr;
    auto* p = static_cast<unsigned char*>(guarded != nullptr ? guarded : alloc_aligned(mArena, alignment, size));
    if (p == nullptr) return;
    FUZZ_CHECK((reinterpret_cast<uintptr_t>(p) & (alignment - 1)) == 0);
    Add(p, size);
  }

  void Realloc(size_t which, size_t size) {
    if (mLive.empty()) return Malloc(size, false);
    Block& b = mLive[which % mLive.size()];
    if (mLiveBytes - b.size + size > kLiveBudget) return;
    FUZZ_CHECK(BlockHolds(b.p, b.size, b.tag));
    mByAddress.erase(b.p);
    auto* p = static_cast<unsigned char*>(Reallocate(b.p, b.size, size));
    if (p == nullptr) {  // the block stays as it was
      mByAddress[b.p] = b.size;
      return;
    }
    // The kept prefix, as far as the old block was written: all of it, or
    // its first page.
    size_t kept = size < b.size ? size : b.size;
    if (b.size > kFullWrite && kept > pagesize) kept = pagesize;
    FUZZ_CHECK(Holds(p, kept, b.tag));
    mLiveBytes -= b.size;
    b = mLive.back();
    mLive.pop_back();
    Add(p, size);
  }

  void Free(size_t which) {
    if (mLive.empty()) return;
    Block& b = mLive[which % mLive.size()];
    FUZZ_CHECK(BlockHolds(b.p, b.size, b.tag));
    mByAddress.erase(b.p);
    Release(b.p);
    mLiveBytes -= b.size;
    b = mLive.back();
    mLive.pop_back();
  }

  void FreeAll() {
    while (!mLive.empty()) Free(0);
  }

 private:
  // As the public malloc chooses: small and large requests from the arena,
  // the rest as huge allocations.
  // A request of at most a page is offered to the guarded sampler first.
  void* Allocate(size_t size, bool zero) {
    if (kGuarded && size <= pagesize) {
      if (void* p = guarded_alloc(size, 0, zero)) return p;
    }
    zero_fill fill = zero ? zero_fill::yes : zero_fill::no;
    if (size <= bin_max_size) return malloc_small(mArena, size, fill);
    if (size <= arena_max_size) return malloc_large(mArena, size, fill);
    return huge_alloc(size, chunksize, fill);
  }

  void Release(void* p) {
    if (guarded_owns(p)) {
      guarded_release(p);
    } else {
      dealloc(p);
    }
  }

  // As the public realloc does with hooks on: a guarded block, old or new,
  // moves (the smaller size copied, the old block released); otherwise the
  // arena's reallocation.
  void* Reallocate(void* old, size_t oldSize, size_t size) {
    bool oldGuarded = guarded_owns(old);
    if (kGuarded && (oldGuarded || size <= pagesize)) {
      void* p = oldGuarded ? Allocate(size, false) : guarded_alloc(size, 0, false);
      if (p != nullptr) {
        memcpy(p, old, oldSize < size ? oldSize : size);
        Release(old);
      }
      if (oldGuarded || p != nullptr) return p;
    }
    return realloc_core(mArena, old, size);
  }

  // A new block: as large as asked (a guarded one exactly), overlapping no
  // live block; then filled with a tag of its own.
  void Add(unsigned char* p, size_t size) {
    FUZZ_CHECK(guarded_owns(p) ? guarded_size(p) == size : allocated_size(p) >= size);
    auto next = mByAddress.lower_bound(p);
    if (next != mByAddress.end()) FUZZ_CHECK(p + size <= next->first);
    if (next != mByAddress.begin()) {
      auto previous = std::prev(next);
      FUZZ_CHECK(previous->first + previous->second <= p);
    }
    mByAddress[p] = size;
    Block b{p, size, ++mTag};
    Fill(b);
    mLive.push_back(b);
    mLiveBytes += size;
  }

  arena_t* mArena;
  std::vector<Block> mLive;
  std::map<unsigned char*, size_t> mByAddress;  // the live blocks by address
  size_t mLiveBytes = 0;
  unsigned char mTag = 0;
};

size_t ChooseSize(FuzzedDataProvider& provider) {
  static const size_t kEdges[] = {1, 4, 5, 8, 9, 16, 17, 512, 513, 1024, 1025, 2048, 2049,
                                  pagesize, pagesize + 1, arena_max_size - pagesize,
                                  arena_max_size, arena_max_size + 1, chunksize, chunksize + 1};
  switch (provider.ConsumeIntegralInRange<int>(0, 9)) {
    case 0: return provider.PickValueInArray(kEdges);
    case 1: return provider.ConsumeIntegralInRange<size_t>(arena_max_size + 1, 3 * chunksize);
    case 2:
    case 3: return provider.ConsumeIntegralInRange<size_t>(bin_max_size + 1, arena_max_size);
    default: return provider.ConsumeIntegralInRange<size_t>(1, bin_max_size);
  }
}

arena_t* TheArena() {
  static arena_t* arena = [] {
    chunk_source_init();
    if (!chunk_registry_init()) __builtin_trap();
    return arena_create();
  }();
  return arena;
}

}  // namespace

#ifdef QUENDA_FUZZ_GUARDED
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!qnd_enable_guarded_sampling(1, kGuardedSlots)) __builtin_trap();
  return 0;
}
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  arena_t* arena = TheArena();
  FUZZ_CHECK(arena != nullptr);
  const size_t small = arena->stats.allocated_small, large = arena->stats.allocated_large;
  const size_t huge = allocator_state.huge_stats.allocated;

  FuzzedDataProvider provider(data, size);
  Model model(arena);
  for (int step = 0; step < 256 && provider.remaining_bytes() > 0; step++) {
    switch (provider.ConsumeIntegralInRange<int>(0, 6)) {
      case 0: model.Malloc(ChooseSize(provider), false); break;
      case 1: model.Malloc(ChooseSize(provider), true); break;
      case 2: {
        size_t which = provider.ConsumeIntegral<uint8_t>();
        model.Realloc(which, ChooseSize(provider));
        break;
      }
      case 3: {
        size_t alignment = size_t(1) << provider.ConsumeIntegralInRange<int>(2, 22);
        model.Memalign(alignment, ChooseSize(provider));
        break;
      }
      case 4: {  // purge the arena's dirty pages, as the exported purge calls do
        arena_lock_guard hold(arena, arena_lock_when::always);
        purge_arena(arena, provider.ConsumeBool() ? purge_extent::all : purge_extent::half_limit);
        break;
      }
      default: model.Free(provider.ConsumeIntegral<uint8_t>()); break;
    }
    FUZZ_CHECK(check_heap({&arena, 1}) == heap_fault::none);
  }
  model.FreeAll();
  FUZZ_CHECK(check_heap({&arena, 1}) == heap_fault::none);

  FUZZ_CHECK(arena->stats.allocated_small == small);
  FUZZ_CHECK(arena->stats.allocated_large == large);
  FUZZ_CHECK(allocator_state.huge_stats.allocated == huge);
#ifdef QUENDA_FUZZ_GUARDED
  QndGuardedFigures figures;
  qnd_guarded_figures(&figures);
  FUZZ_CHECK(figures.slots_in_use == 0);
#endif
  return 0;
}
