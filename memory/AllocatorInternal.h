// The allocator's internal interface: its constants and size classes, the
// records it keeps (chunk header and page map, arena, bins and runs, extent
// nodes), their invariants, its locks and process-wide state, and the
// operations the public entry points are built from.
//
// Memory comes from the kernel in 1 MiB chunks aligned to 1 MiB. An arena
// chunk's first page is its header (the page map); the other pages form runs.
// Small requests (up to 2048 bytes) take a region of a run cut into equal
// regions, large requests (up to a chunk minus its header page) a run of their
// own, huge requests whole chunks. An address whose chunk offset is 0 is
// therefore huge, any other belongs to an arena chunk.
//
// Lock order: an arena's lock, then the metadata, chunks, huge or registry
// mutex; never two arena locks at once, and none of the four inner mutexes
// is held while another is taken, except that the metadata mutex may be taken
// (through the node pool and metadata memory) with none of the others held.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/single_threaded.h>

#include "failure/Assertions.h"
#include "memory/FailedCheck.h"
#include "memory/RedBlackTree.h"

// ---------------------------------------------------------------------------
// Constants and size classes.

constexpr size_t pagesize = 4096;
constexpr size_t pagesize_mask = pagesize - 1;
constexpr unsigned pagesize_2pow = 12;
constexpr size_t chunksize = size_t(1) << 20;
constexpr size_t chunksize_mask = chunksize - 1;
constexpr unsigned chunksize_2pow = 20;
constexpr size_t chunk_npages = chunksize / pagesize;  // 256
constexpr size_t arena_chunk_header_npages = 1;
// The largest run, and the largest request an arena serves.
constexpr size_t arena_max_size = chunksize - arena_chunk_header_npages * pagesize;
constexpr size_t quantum = 16;
constexpr size_t small_max = 512;      // largest quantum-spaced class
constexpr size_t bin_max_size = 2048;  // largest small class
constexpr size_t meta_granule = 64;

constexpr unsigned ntbins = 2;   // tiny: 4, 8
constexpr unsigned nqbins = 32;  // quantum-spaced: 16 .. 512
constexpr unsigned nsbins = 2;   // sub-page: 1024, 2048
constexpr unsigned nbins = ntbins + nqbins + nsbins;

constexpr size_t recycle_limit = 0x8000000;  // 128 MiB kept in the chunk cache

inline size_t page_ceiling(size_t s) { return (s + pagesize_mask) & ~pagesize_mask; }
inline size_t chunk_ceiling(size_t s) { return (s + chunksize_mask) & ~chunksize_mask; }
inline size_t meta_ceiling(size_t s) { return (s + meta_granule - 1) & ~(meta_granule - 1); }

template <typename T>
inline T* chunk_of(const void* p) {
  return reinterpret_cast<T*>(reinterpret_cast<uintptr_t>(p) & ~chunksize_mask);
}
inline size_t chunk_offset(const void* p) {
  return reinterpret_cast<uintptr_t>(p) & chunksize_mask;
}
inline size_t page_index(const void* p) { return chunk_offset(p) >> pagesize_2pow; }

// Bin of a small request (1 to bin_max_size bytes): 0 and 1 for the tiny
// classes 4 and 8, 1 + class / 16 for the quantum classes, 34 and 35 for 1024
// and 2048.
constexpr unsigned size_to_bin(size_t size) {
  if (size <= small_max) {
    if (size > 8) return unsigned((size + quantum - 1) >> 4) + 1;
    return size > 4 ? 1 : 0;
  }
  return size > 1024 ? 35 : 34;
}

// Class size of a small request (1 to bin_max_size).
constexpr size_t small_class_size(size_t size) {
  if (size <= small_max) {
    if (size > 8) return (size + quantum - 1) & ~(quantum - 1);
    return size > 4 ? 8 : 4;
  }
  return size > 1024 ? 2048 : 1024;
}

// Class size of bin i.
constexpr size_t bin_reg_size(unsigned i) {
  if (i < ntbins) return size_t(4) << i;
  if (i < ntbins + nqbins) return (i - 1) * quantum;
  return size_t(1024) << (i - ntbins - nqbins);
}

// The two functions above as tables for the allocation path, indexed by
// (request - 1) / 4 (every class is a multiple of 4, so the requests that
// share an index share a class); and for each bin the inverse of its class
// size, ceil(2^32 / size), with which (diff * inverse) >> 32 equals
// diff / size for every diff below 2^18, so for every offset in a run
// (2^32 / size - 1 < inverse * size - 2^32 < size, and runs are at most 33
// pages).
struct small_size_tables {
  uint8_t bin[bin_max_size / 4];
  uint16_t size[bin_max_size / 4];
  uint32_t inverse[nbins];
};
constexpr small_size_tables make_small_size_tables() {
  small_size_tables t{};
  for (size_t i = 0; i < bin_max_size / 4; i++) {
    t.bin[i] = uint8_t(size_to_bin(4 * i + 4));
    t.size[i] = uint16_t(small_class_size(4 * i + 4));
  }
  for (unsigned i = 0; i < nbins; i++)
    t.inverse[i] = uint32_t(((uint64_t(1) << 32) + bin_reg_size(i) - 1) / bin_reg_size(i));
  return t;
}
inline constexpr small_size_tables small_sizes = make_small_size_tables();

// Region index of `diff` bytes into a run's regions of `size` bytes (a class
// size): exactly diff / size, by a multiplication.
inline uint32_t region_index(size_t diff, size_t size) {
  uint32_t inverse = small_sizes.inverse[small_sizes.bin[(size - 1) >> 2]];
  return uint32_t((uint64_t(diff) * inverse) >> 32);
}

// ---------------------------------------------------------------------------
// The choices callers pass to the allocator's operations, named at the call.

// Whether the memory handed out must read as zeros.
enum class zero_fill : bool { no, yes };
// What a run is cut for: regions of a bin, or one large allocation.
enum class run_kind : bool { small, large };
// What a chunk is taken for: arena chunks and huge allocations come from the
// recycling cache or the kernel and are registered; metadata chunks come
// from the kernel and are not.
enum class chunk_use : bool { allocation, metadata };
// How a run's pages are given back: clean (not written since they were
// handed out, so they keep their flags) or dirty.
enum class release_as : bool { clean, dirty };
// How far a purge sweep goes: down to half the dirty-page limit, or until no
// dirty page is left.
enum class purge_extent : bool { half_limit, all };

// ---------------------------------------------------------------------------
// Messages and consistency checks.

using malloc_message_t = void (*)(const char*, const char*, const char*, const char*);

extern "C" {
// Every text the allocator writes goes through this exported, writable
// pointer: four strings written one after the other.
extern malloc_message_t _malloc_message;
}
// Writes each string to file descriptor 2; stops at the first failed write.
void default_malloc_message(const char* a, const char* b, const char* c, const char* d);

// A consistency check that stays on in every build: a failed one stops the
// process through QND_CrashOOL with the given line and the condition's text.
// The check's site is recorded first, for the crash report (FailedCheck.h).
#define MALLOC_CHECK(line, cond)                                      \
  do {                                                                \
    if (__builtin_expect(!(cond), 0)) MALLOC_CHECK_FAILED(line, #cond); \
  } while (0)
#define MALLOC_CHECK_FAILED(line, text)                                                      \
  do {                                                                                       \
    static const malloc_check_site malloc_check_site_ = {line, text, __FILE__, __LINE__}; \
    malloc_failed_check = &malloc_check_site_;                                               \
    QND_CrashOOL(line, text);                                                                \
  } while (0)

// ---------------------------------------------------------------------------
// Locks: every allocator mutex is of the adaptive kind.

using malloc_mutex_t = pthread_mutex_t;
#define MALLOC_MUTEX_INITIALIZER PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP

// False if the mutex could not be set up.
bool malloc_mutex_init(malloc_mutex_t* m);
inline void malloc_mutex_lock(malloc_mutex_t* m) { pthread_mutex_lock(m); }
inline void malloc_mutex_unlock(malloc_mutex_t* m) { pthread_mutex_unlock(m); }

// ---------------------------------------------------------------------------
// Page mapping, chunk source and metadata memory.

// The kernel's mapping calls, issued straight through syscall. Tests replace
// them to see or steer what the allocator asks of the kernel.
struct kernel_calls_t {
  long (*mmap2)(size_t size);               // result of the mmap2 call
  int (*munmap)(void* addr, size_t size);   // -1 with errno on failure
  int (*madvise_dontneed)(void* addr, size_t size);
  // Moves the pages of [from, from + size) to `to`, replacing what was
  // mapped there and leaving `from` unmapped: 0, or the errno value of a
  // refusal (nothing moved).
  int (*move_pages)(void* from, size_t size, void* to);
  // Maps fresh zero pages at exactly addr where nothing is mapped: 0, or an
  // errno value (EEXIST when another mapping holds part of the range).
  int (*map_fixed)(void* addr, size_t size);
};
extern kernel_calls_t kernel_calls;

// A fresh private anonymous read-write mapping (zero bytes), or null.
void* map_pages(size_t size);
// Unmaps; a failure is reported through _malloc_message (and crashes with
// option A), the range then staying mapped.
void unmap_pages(void* addr, size_t size);
// An alignment-aligned mapping of exactly size bytes, or null. Both are
// multiples of chunksize.
void* map_chunk_aligned(size_t size, size_t alignment);
// Chunk-aligned memory of size bytes for `use`, zero-filled when asked.
void* acquire_chunk(size_t size, size_t alignment, chunk_use use, zero_fill zero);
// Moves size bytes (whole pages) from `from` to `to`, two ranges of live
// allocations, by handing the kernel the pages, and puts fresh zero pages
// back at `from`; what the kernel will not move is copied. False when part
// of `from` could not be mapped again because another mapping of the process
// took its place in the moment between: the range is then no longer the
// allocator's to reuse.
bool move_pages(void* to, void* from, size_t size);

// Bump allocator for the allocator's own records: 64-byte granules, never
// freed. Null when no metadata chunk can be mapped.
void* meta_alloc(size_t size);
void* meta_calloc(size_t count, size_t size);


// ---------------------------------------------------------------------------
// Arena chunks and the page map.

// Flags in the low 12 bits of a page's map word. DECOMMITTED and MADVISED are
// never both set on a page.
constexpr size_t CHUNK_MAP_ALLOCATED = 0x01;    // page of an allocated run
constexpr size_t CHUNK_MAP_LARGE = 0x02;        // page of a large run
constexpr size_t CHUNK_MAP_ZEROED = 0x04;       // free page known to hold zeros
constexpr size_t CHUNK_MAP_DIRTY = 0x08;        // free page used and not purged
constexpr size_t CHUNK_MAP_SEARCH_KEY = 0x10;   // only in a key on the stack
constexpr size_t CHUNK_MAP_DECOMMITTED = 0x20;  // free page not counted committed
constexpr size_t CHUNK_MAP_MADVISED = 0x40;     // free page purged

struct arena_run_t;

// One page's entry. What `bits` holds:
// - header page: 0;
// - free run: flags; its first and last page also carry the run size in the
//   high part (interior pages: meaningless high part);
// - large run: first page size | LARGE | ALLOCATED, further pages
//   LARGE | ALLOCATED;
// - small run: run address | ALLOCATED on every page.
// `link` is the run's node in avail_runs (free) or a bin's runs (small), and
// is used on a run's first page only.
//
// `bits` is read and written only through the members below, each named
// after the state above it reads or makes.
struct arena_chunk_map_t {
  rb_node<arena_chunk_map_t> link;
  size_t bits;

  // The high part: the run size on the first and last page of a free run and
  // on the first page of a large run.
  size_t size() const { return bits & ~pagesize_mask; }
  // The high part of a small run's page: its run.
  arena_run_t* small_run() const { return reinterpret_cast<arena_run_t*>(bits & ~pagesize_mask); }
  bool is_allocated() const { return (bits & CHUNK_MAP_ALLOCATED) != 0; }
  bool is_large() const { return (bits & CHUNK_MAP_LARGE) != 0; }
  bool is_dirty() const { return (bits & CHUNK_MAP_DIRTY) != 0; }
  bool is_zeroed() const { return (bits & CHUNK_MAP_ZEROED) != 0; }
  bool is_madvised() const { return (bits & CHUNK_MAP_MADVISED) != 0; }
  // A free page that does not count as committed (decommitted or purged).
  bool is_uncommitted() const { return (bits & (CHUNK_MAP_DECOMMITTED | CHUNK_MAP_MADVISED)) != 0; }
  bool is_search_key() const { return (bits & CHUNK_MAP_SEARCH_KEY) != 0; }
  // The first page of a free run of exactly `run_size` bytes.
  bool is_free_run_of(size_t run_size) const {
    return (bits & (~pagesize_mask | CHUNK_MAP_ALLOCATED)) == run_size;
  }

  void set_header() { bits = 0; }
  // A free page: `run_size` on a free run's first and last page, else 0.
  void set_free(size_t run_size, size_t flags) { bits = run_size | flags; }
  // The run size of a free run's first or last page, its flags kept.
  void set_free_size(size_t run_size) { bits = run_size | (bits & pagesize_mask); }
  // A page of a large run: its size on the first page, 0 on the others.
  void set_large(size_t run_size) { bits = run_size | CHUNK_MAP_LARGE | CHUNK_MAP_ALLOCATED; }
  void set_small(const void* run) {
    bits = reinterpret_cast<uintptr_t>(run) | CHUNK_MAP_ALLOCATED;
  }
  // A released page that is not dirty: its flags stay, its high part no
  // longer means anything.
  void clear_allocated() { bits &= ~(CHUNK_MAP_LARGE | CHUNK_MAP_ALLOCATED); }
  // A dirty page given back to the kernel.
  void set_purged() { bits ^= CHUNK_MAP_DIRTY | CHUNK_MAP_MADVISED; }
  // A search key for the lowest free run of at least `run_size` bytes.
  void set_search_key(size_t run_size) { bits = run_size | CHUNK_MAP_SEARCH_KEY; }
};

struct arena_t;

// The header page of every arena chunk.
struct arena_chunk_t {
  arena_t* arena;
  rb_node<arena_chunk_t> dirty_link;  // in arena->dirty_chunks while dirty_npages > 0
  size_t dirty_npages;                // pages of this chunk carrying DIRTY
  arena_chunk_map_t map[chunk_npages];
};
static_assert(sizeof(arena_chunk_t) <= arena_chunk_header_npages * pagesize,
              "the chunk header fits its page");

// The map element of the page holding p (an arena address).
inline arena_chunk_map_t* map_element_of(const void* p) {
  return &chunk_of<arena_chunk_t>(p)->map[page_index(p)];
}
// The address of page ind of a chunk.
inline char* page_address(arena_chunk_t* chunk, size_t ind) {
  return reinterpret_cast<char*>(chunk) + (ind << pagesize_2pow);
}

// Calls act(first, count) once for each longest stretch of adjacent pages
// first .. first + count - 1 in [begin, end) for which in(page) holds: from
// the lowest stretch up, or with stretch_order::descending from the highest
// down. act returns whether to go on. The loop of everything that issues one
// call (memset, madvise) per stretch of pages.
enum class stretch_order { ascending, descending };
template <typename In, typename Act>
inline void for_each_page_stretch(size_t begin, size_t end, stretch_order order, In in, Act act) {
  if (order == stretch_order::ascending) {
    for (size_t i = begin; i < end;) {
      if (!in(i)) {
        i++;
        continue;
      }
      size_t j = i + 1;
      while (j < end && in(j)) j++;
      if (!act(i, j - i)) return;
      i = j;
    }
  } else {
    for (size_t j = end; j > begin;) {
      if (!in(j - 1)) {
        j--;
        continue;
      }
      size_t i = j - 1;
      while (i > begin && in(i - 1)) i--;
      if (!act(i, j - i)) return;
      j = i;
    }
  }
}

// Free runs by size, then map element address: nsearch with a key of size s
// finds the lowest of the smallest free runs of at least s bytes. A key
// carrying CHUNK_MAP_SEARCH_KEY ranks below every element of its size.
int arena_avail_comp(const arena_chunk_map_t* a, const arena_chunk_map_t* b);
// Bin runs by map element address (the run's address order).
inline int arena_run_comp(const arena_chunk_map_t* a, const arena_chunk_map_t* b) {
  return (a > b) - (a < b);
}
inline int arena_chunk_comp(const arena_chunk_t* a, const arena_chunk_t* b) {
  return (a > b) - (a < b);
}

using arena_avail_tree_t =
    rb_tree<arena_chunk_map_t, &arena_chunk_map_t::link, arena_avail_comp>;
using arena_run_tree_t = rb_tree<arena_chunk_map_t, &arena_chunk_map_t::link, arena_run_comp>;
using arena_dirty_tree_t =
    rb_tree<arena_chunk_t, &arena_chunk_t::dirty_link, arena_chunk_comp>;

// ---------------------------------------------------------------------------
// Bins and small runs.

// The small allocation and release functions take their (at most three)
// arguments in registers: no stack traffic for them, and a caller whose last
// act is the call can jump to the function instead of calling it.
#define QUENDA_HOT_CALL __attribute__((regparm(3)))

constexpr uint32_t ARENA_RUN_MAGIC = 0x384adf93;

struct arena_bin_t;

// Header at the start of every small run; regions fill the run from the bin's
// first_reg_offset to its end, region k at run + first_reg_offset + k * reg_size.
struct arena_run_t {
  uint32_t magic;  // ARENA_RUN_MAGIC while in use, 0 once given back
  arena_bin_t* bin;
  uint32_t min_free_elm;  // no mask word below this one has a set bit
  uint32_t nfree;         // free regions
  // Bit b of word w set: region 32w + b is free. Bits at or beyond nregs are 0.
  uint32_t regs_mask[];   // mask_nelms words
};
constexpr size_t arena_run_header_size = 16 + 4;  // with one mask word

struct malloc_bin_stats_t {
  uint64_t requests;  // allocations served
  uint64_t newruns;   // runs created
  uint64_t reruns;    // runs taken back out of `runs`
  size_t maxruns;     // highest curruns seen
  size_t curruns;     // runs held now
};

// Each bin on cache lines of its own, its fields up to `stats.requests` on
// the first: a small allocation reads and writes no other line of its bin,
// and bins of other classes never share it.
struct alignas(64) arena_bin_t {
  arena_run_t* runcur;    // current run, or null; never in `runs`
  arena_run_tree_t runs;  // non-full runs other than runcur, by address
  size_t reg_size;
  size_t run_size;  // multiple of pagesize
  uint32_t nregs;
  uint32_t mask_nelms;
  uint32_t first_reg_offset;  // run_size - nregs * reg_size
  malloc_bin_stats_t stats;
};
static_assert(offsetof(arena_bin_t, stats.requests) + sizeof(uint64_t) <= 64,
              "a small allocation's fields of its bin share one cache line");

// Computes the geometry of every bin of `arena` (at arena building).
void bins_init(arena_t* arena);

// A region of the bin of `size` (1 to bin_max_size); zero-filled over its
// class size when asked. Null if no run can be had. Takes the lock.
QUENDA_HOT_CALL void* malloc_small(arena_t* arena, size_t size, zero_fill zero);
// Releases the region at ptr whose page has map element `mapelm`: checks the
// address, fills the region with 0xe5, then takes the arena lock to mark it
// free. A second release of a region stops the process.
QUENDA_HOT_CALL void free_small(arena_t* arena, void* ptr, arena_chunk_map_t* mapelm);

// ---------------------------------------------------------------------------
// Arenas.

constexpr uint32_t ARENA_MAGIC = 0x947d3d24;

struct arena_stats_t {
  size_t mapped;  // bytes of chunks held, the spare included
  uint64_t nsweep;
  uint64_t nmadvise;
  uint64_t purged;
  size_t committed;  // pages
  size_t allocated_small;
  uint64_t nmalloc_small;
  uint64_t ndalloc_small;
  size_t allocated_large;
  uint64_t nmalloc_large;
  uint64_t ndalloc_large;
};

struct arena_t {
  uint32_t magic;  // ARENA_MAGIC once built
  // On a cache line of its own: every release reads the magic before it
  // takes the lock, and sharing the lock's line it would pull that line
  // away from the holder on each of them.
  alignas(64) malloc_mutex_t lock;  // guards all below and the arena's chunks, runs, regions
  // From the cache line after the lock's on: waiters spinning for the lock
  // read the lock's line, and statistics written there by the holder would
  // move that line back and forth between them on every operation.
  alignas(64) arena_stats_t stats;
  arena_dirty_tree_t dirty_chunks;  // chunks with dirty_npages > 0, spare included
  arena_chunk_t* spare;             // one completely free chunk kept mapped, or null
  size_t dirty_npages;              // sum over the arena's chunks, spare included
  arena_avail_tree_t avail_runs;    // every free run outside the spare
  arena_bin_t bins[nbins];
};


// Sets up a record in place (lock, stats, trees, bins, magic); false if its
// mutex cannot be set up.
bool arena_init(arena_t* arena);
// A new arena from metadata memory, or null.
arena_t* arena_create();
// Builds the arena of slot k and stores it there. On failure writes the
// arena error message, crashes under option A, and returns slot 0's arena
// (which may be null).
arena_t* arena_build(size_t k);

// Pages of a run (by index from its first page) that a zeroed request still
// has to fill, so that the caller can fill them after releasing the lock.
struct zero_pages_t {
  uint32_t bits[chunk_npages / 32];

  void add(size_t page) { bits[page >> 5] |= 1u << (page & 31); }
  bool has(size_t page) const { return (bits[page >> 5] & (1u << (page & 31))) != 0; }
};

// Lowest best fit of size bytes (page multiple); caller holds the lock. With
// zero_fill::yes, the pages not known to hold zeros are filled, or only
// recorded in `later` when it is given.
void* alloc_run(arena_t* arena, size_t size, run_kind kind, zero_fill zero,
                zero_pages_t* later = nullptr);
void split_run(arena_t* arena, void* run, size_t size, run_kind kind, zero_fill zero,
               zero_pages_t* later = nullptr);
// Gives a run back, merges it with free neighbours, retires a free chunk and
// purges past the dirty limit; caller holds the lock.
void release_run(arena_t* arena, void* run, release_as pages);

// A run of size (2049 to arena_max_size) rounded up to pages. Takes the lock.
void* malloc_large(arena_t* arena, size_t size, zero_fill zero);
// Releases the large run of size bytes at ptr (as dirty pages); the caller
// holds the lock.
void free_large(arena_t* arena, void* ptr, size_t size);

// Releases the large run at ptr, whose page has the map element `mapelm`:
// checks, 0xe5 fill, and free_large under the arena lock. While the process
// has a single thread it goes the other way round: released first, then
// filled except for the pages the release's purge sweep gave back (nobody
// else can see the run in between).
void arena_free_large(arena_t* arena, void* ptr, const arena_chunk_map_t* mapelm);

// Releases an arena address (chunk offset not 0): checks, 0xe5 fill, then
// the arena lock once around free_large or the bin update of free_small.
inline void arena_free(void* ptr) {
  arena_t* arena = chunk_of<arena_chunk_t>(ptr)->arena;
  MALLOC_CHECK(4720, arena->magic == ARENA_MAGIC);
  arena_chunk_map_t* mapelm = map_element_of(ptr);
  MALLOC_CHECK(4724, mapelm->is_allocated());
  if (__builtin_expect(!mapelm->is_large(), 1)) {
    free_small(arena, ptr, mapelm);
  } else {
    arena_free_large(arena, ptr, mapelm);
  }
}

// An arena operation's hold on its arena's lock, for the scope of the guard:
// the one place where the allocator's operations acquire an arena lock, and
// so where the way it is acquired is decided. The mutex is of the adaptive
// kind: a waiter spins a bounded number of times, then blocks in the kernel.
// (A time-bounded test-and-test-and-set spin in front of it, with at most two
// spinners, handed the lock on more slowly in the lock benchmark of
// bench/memory and was left out.) While the process has a single thread
// nobody can contend for the lock, and glibc clears __libc_single_threaded
// before a second thread starts, so by default the lock is only taken once
// there are other threads. Code that must hold the lock whatever the thread
// count (statistics, the exported purge) asks for `arena_lock_when::always`;
// the fork handlers, which hold every lock from prefork to postfork, lock
// arena->lock themselves.
//
// A free mutex is taken through its lock word: glibc's word is 0 when the
// mutex is free, 1 when it is held and 2 when it is held with waiters in the
// kernel, and pthread_mutex_lock begins with the same compare-and-swap of 0
// to 1; the call, its dispatch on the mutex kind and the owner and user
// count it records for other kinds of mutex cost about 90 instructions per
// lock and unlock, more than the critical section they guard. A held mutex
// is waited for in pthread_mutex_lock, spin and sleep as above. Each hold is
// ended the way it was begun: a hold taken through the word by exchanging it
// with 0 and waking one waiter if there were any (what pthread_mutex_unlock
// does to it), one taken by the call by pthread_mutex_unlock, so that the
// owner and user count, which only the calls keep, stay balanced.
enum class arena_lock_when : bool { if_threaded, always };

// Wakes one thread waiting in the kernel for `m` (out of line: only ever
// after contention).
void arena_mutex_wake(malloc_mutex_t* m);

class arena_lock_guard {
 public:
  explicit arena_lock_guard(arena_t* arena, arena_lock_when when = arena_lock_when::if_threaded)
      : arena_(arena), hold_(held::no) {
    if (when == arena_lock_when::always || !__libc_single_threaded) lock();
  }
  ~arena_lock_guard() { unlock(); }
  arena_lock_guard(const arena_lock_guard&) = delete;
  arena_lock_guard& operator=(const arena_lock_guard&) = delete;

  // Ends the hold before the guard's scope does.
  void unlock() {
    if (hold_ == held::by_word) {
      if (__atomic_exchange_n(word(), 0, __ATOMIC_RELEASE) > 1) arena_mutex_wake(&arena_->lock);
    } else if (hold_ == held::by_call) {
      malloc_mutex_unlock(&arena_->lock);
    }
    hold_ = held::no;
  }

 private:
  enum class held : uint8_t { no, by_word, by_call };

  int* word() const { return &arena_->lock.__data.__lock; }
  void lock() {
    int free_word = 0;
    if (__atomic_compare_exchange_n(word(), &free_word, 1, false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_RELAXED)) {
      hold_ = held::by_word;
    } else {
      malloc_mutex_lock(&arena_->lock);
      hold_ = held::by_call;
    }
  }

  arena_t* arena_;
  held hold_;
};

// ---------------------------------------------------------------------------
// Huge allocations, chunk recycling and the chunk registry.

// A range of memory: a huge allocation or a free range in the chunk cache.
struct extent_node_t {
  rb_node<extent_node_t> size_link;
  rb_node<extent_node_t> addr_link;
  void* addr;
  size_t size;
  bool zeroed;  // the range holds only zeros (chunk cache only)
};

int extent_szad_comp(const extent_node_t* a, const extent_node_t* b);
int extent_ad_comp(const extent_node_t* a, const extent_node_t* b);
using extent_size_tree_t =
    rb_tree<extent_node_t, &extent_node_t::size_link, extent_szad_comp>;
using extent_addr_tree_t = rb_tree<extent_node_t, &extent_node_t::addr_link, extent_ad_comp>;

struct huge_stats_t {
  uint64_t nmalloc;
  uint64_t ndalloc;
  size_t allocated;  // sum of recorded sizes
  size_t mapped;     // sum of chunk-rounded sizes
};


// Sets up the chunk cache, the huge records, the node pool and the metadata
// state: everything empty and zero, mutexes initialised. Run once, before
// any other operation.
void chunk_source_init();
// Sets up the chunk registry (after the first arena is built); false if its
// memory cannot be had. Until then chunks are not registered.
bool chunk_registry_init();
// The registry entry for chunk: its own address while live, else null. No lock.
void* chunk_registry_get(const void* chunk);
// Sets the entry of chunk (its address, or null) under the registry mutex.
void chunk_registry_set(const void* chunk, void* value);
// Take and release the registry mutex (around fork). A leaf: nothing else is
// taken while it is held.
void chunk_registry_lock();
void chunk_registry_unlock();

// size above arena_max_size, alignment a multiple of chunksize.
void* huge_alloc(size_t size, size_t alignment, zero_fill zero);
void huge_free(void* ptr);
// Releases the records of a huge allocation whose range is no longer wholly
// the allocator's (move_pages returned false): unregistered and left to the
// kernel, neither cached nor unmapped.
void huge_abandon(void* ptr);
// The node of the live huge allocation at ptr, or null; caller holds huge_mtx.
extent_node_t* huge_node(const void* ptr);
// The same for an address that must be a live huge allocation: stops the
// process if it is not.
extent_node_t* live_huge_node(const void* ptr);
// Recorded size of a live huge allocation; checks that there is one.
size_t huge_size(const void* ptr);
// Recorded size of the huge allocation at ptr, or 0 if there is none.
size_t huge_usable_size(const void* ptr);

// A cached range for (size, alignment), zero-filled when asked, or null.
void* recycle_chunk(size_t size, size_t alignment, zero_fill zero);
// Unregisters and caches (purged) or unmaps a range of whole chunks.
void release_chunk(void* chunk, size_t size);

// ---------------------------------------------------------------------------
// Aligned allocation, reallocation and sizes.

// Granted size of a live allocation.
size_t allocated_size(const void* ptr);
// alignment a power of two of at least 4, size at least 1; `arena` is the
// calling thread's.
void* alloc_aligned(arena_t* arena, size_t alignment, size_t size);
// Same address, a new one with the contents moved, or null (ptr untouched).
void* realloc_core(arena_t* arena, void* ptr, size_t size);

// Releases any live allocation (free's body); null is ignored. An arena
// address has a chunk offset other than 0, a huge one is chunk-aligned.
inline void dealloc(void* ptr) {
  if (chunk_offset(ptr) != 0) {
    arena_free(ptr);
  } else if (ptr != nullptr) {
    huge_free(ptr);
  }
}

// ---------------------------------------------------------------------------
// The allocator's process-wide state.

struct chunk_registry_t;  // Huge.cpp

// Every variable the allocator keeps outside its arenas and its threads'
// arena pointers, with its initial value (the whole record is constant-
// initialised: the allocator may run before any static initialiser), in
// groups under the mutex that guards each. The mutexes come in the order the
// fork handlers take them, each arena's lock after arenas_mtx; the init
// mutex of the entry points is not among them.
struct allocator_state_t {
  // The option letters' settings; written by initialisation only.
  bool abort_on_error = false;       // A: crash after reporting a munmap or
                                     // arena-building error
  bool print_stats_on_exit = false;  // P: write the statistics report at exit
  size_t max_dirty_pages = 256;      // F, f: per-arena dirty-page limit

  // Arena slots: slot k holds arena k or null until it is built. arenas_mtx
  // guards next_arena and the building of arenas in slots.
  malloc_mutex_t arenas_mtx = MALLOC_MUTEX_INITIALIZER;
  arena_t** arena_slots = nullptr;
  size_t max_arenas = 0;
  size_t next_arena = 0;  // the slot handed to the next thread without one

  // Metadata memory (the bump state of the current area) and the pool of
  // free extent nodes, linked through their first word.
  malloc_mutex_t meta_mtx = MALLOC_MUTEX_INITIALIZER;
  uintptr_t meta_next = 0;
  uintptr_t meta_end = 0;
  uintptr_t meta_high_water = 0;  // end of the pages handed out, page-rounded
  size_t meta_mapped = 0;         // bytes of chunks taken for metadata
  size_t meta_committed = 0;      // bytes of metadata pages handed out
  extent_node_t* node_pool = nullptr;

  // Huge allocations: one node per live one.
  malloc_mutex_t huge_mtx = MALLOC_MUTEX_INITIALIZER;
  extent_addr_tree_t huge_tree = {};
  huge_stats_t huge_stats = {};

  // The chunk cache: the same free ranges by size and address, and by
  // address (no two touch). recycled_bytes is read without the mutex.
  malloc_mutex_t chunks_mtx = MALLOC_MUTEX_INITIALIZER;
  extent_size_tree_t chunks_szad = {};
  extent_addr_tree_t chunks_ad = {};
  size_t recycled_bytes = 0;

  // The chunk registry, with a mutex of its own; null until it is set up.
  chunk_registry_t* registry = nullptr;
};
extern allocator_state_t allocator_state;

// Takes every mutex of the record, in its order, with the lock of each
// arena of `arenas` (null entries skipped) after arenas_mtx; the unlock
// gives them back. For the fork handlers, and for whatever must see the
// whole allocator hold still.
void allocator_lock_all(arena_t* const* arenas, size_t count);
void allocator_unlock_all(arena_t* const* arenas, size_t count);

// ---------------------------------------------------------------------------
// Dirty-page purging.


// Purges dirty pages, highest chunk and page first, down to half the limit
// (to 0 for purge_extent::all). Caller holds the arena lock.
void purge_arena(arena_t* arena, purge_extent extent);

extern "C" {
void jemalloc_free_dirty_pages();
void jemalloc_purge_freed_pages();
}
