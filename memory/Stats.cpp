// Allocator statistics: jemalloc_stats, which fills a caller's record with
// the settings and a breakdown of the heap, and the text report written at
// exit under option P. Both take the huge mutex, the metadata mutex and each
// arena lock in turn, never two at once: the totals are a sum of snapshots.
#include "memory/Stats.h"

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>

#include "memory/AllocatorInternal.h"

// On the 32-bit target this is 8 bytes of flags and padding followed by thirteen 4-byte fields, 8
// + 52 = 60. Separately built libraries read the record by offset, so a field added, dropped or
// widened has to stop the build here instead of shifting the values they see.
static_assert(sizeof(jemalloc_stats_record) == 60, "the record is 60 bytes");
static_assert(offsetof(jemalloc_stats_record, option_flags) == 1, "fixed offset");
static_assert(offsetof(jemalloc_stats_record, max_arenas) == 8, "fixed offset");
static_assert(offsetof(jemalloc_stats_record, max_dirty_pages) == 32, "fixed offset");
static_assert(offsetof(jemalloc_stats_record, mapped) == 36, "fixed offset");
static_assert(offsetof(jemalloc_stats_record, bin_free_bytes) == 56, "fixed offset");

namespace {

// Decimal text of v in buf (at least 21 bytes), without printf.
const char* umax2s(uint64_t v, char* buf) {
  // Digits are written from the end of the buffer backwards, so the result usually starts inside
  // buf and is good until buf is reused. For 407 the digits land in buf[19], buf[18] and buf[17],
  // and buf + 17 is returned. The largest 64-bit value has 20 digits, which with the terminator
  // gives the 21 bytes.
  static const char kDigits[] = "0123456789";
  char* p = buf + 20;
  *p = '\0';
  // The test comes after the first digit, so that 0 yields "0" and not an empty string.
  do {
    *--p = kDigits[v % 10];
    v /= 10;
  } while (v != 0);
  return p;
}

// Free bytes in the regions of every run a bin holds, runcur included.
size_t bin_free_bytes(const arena_bin_t& bin) {
  // runcur is added apart from the tree, so the sum holds as long as it is not in bin.runs as
  // well; otherwise its regions would count twice. With 32-byte regions, 3 free in runcur and 5 in
  // a run of the tree, the result is 256. The arena's lock must be held, since the walk follows
  // the tree's links.
  size_t nfree = bin.runcur != nullptr ? bin.runcur->nfree : 0;
  bin.runs.for_each([&](const arena_chunk_map_t* elm) {
    nfree += elm->small_run()->nfree;
  });
  return bin.reg_size * nfree;
}

const char* plural(uint64_t n) { return n == 1 ? "" : "s"; }

// The arena block of the report; the caller holds the arena's lock.
void print_arena(const arena_t* arena) {
  const arena_stats_t& s = arena->stats;
  malloc_printf("dirty: %zu page%s dirty, %llu sweep%s, %llu madvise%s, %llu page%s purged\n",
                arena->dirty_npages, plural(arena->dirty_npages), (unsigned long long)s.nsweep,
                plural(s.nsweep), (unsigned long long)s.nmadvise, plural(s.nmadvise),
                (unsigned long long)s.purged, plural(s.purged));
  malloc_printf("            allocated      nmalloc      ndalloc\n");
  malloc_printf("small:   %12zu %12llu %12llu\n", s.allocated_small,
                (unsigned long long)s.nmalloc_small, (unsigned long long)s.ndalloc_small);
  malloc_printf("large:   %12zu %12llu %12llu\n", s.allocated_large,
                (unsigned long long)s.nmalloc_large, (unsigned long long)s.ndalloc_large);
  malloc_printf("total:   %12zu %12llu %12llu\n", s.allocated_small + s.allocated_large,
                (unsigned long long)(s.nmalloc_small + s.nmalloc_large),
                (unsigned long long)(s.ndalloc_small + s.ndalloc_large));
  malloc_printf("mapped:  %12zu\n", s.mapped);
  malloc_printf("bins:     bin   size regs pgs  requests   newruns    reruns maxruns curruns\n");

  // Bins without requests are gathered into gap lines, "[g]" or "[g..h]".
  const unsigned kNoGap = nbins;
  // nbins is one past the last valid index, so it can stand for "no gap open". If bins 3 to 5 have
  // no requests and bin 6 has some, gap_start stays 3 until i is 6, and close_gap(5) prints
  // "[3..5]".
  unsigned gap_start = kNoGap;
  auto close_gap = [&](unsigned last) {
    if (gap_start == last) malloc_printf("[%u]\n", gap_start);
    else malloc_printf("[%u..%u]\n", gap_start, last);
    gap_start = kNoGap;
  };
  for (unsigned i = 0; i < nbins; i++) {
    const arena_bin_t& bin = arena->bins[i];
    // The test is on requests, not on current runs: a bin that was used and has since given back
    // its runs still gets a row.
    if (bin.stats.requests == 0) {
      if (gap_start == kNoGap) gap_start = i;
      continue;
    }
    // An open gap began at a lower index, so i is at least 1 here and i - 1 cannot wrap.
    if (gap_start != kNoGap) close_gap(i - 1);
    // The kind follows from the index alone: the first ntbins bins are T, the next nqbins are Q
    // and the rest are S.
    const char* kind = i < ntbins ? "T" : i < ntbins + nqbins ? "Q" : "S";
    malloc_printf("%13u %1s %4u %4u %3u %9llu %9llu %9llu %7lu %7lu\n", i, kind,
                  unsigned(bin.reg_size), unsigned(bin.nregs), unsigned(bin.run_size / pagesize),
                  (unsigned long long)bin.stats.requests, (unsigned long long)bin.stats.newruns,
                  (unsigned long long)bin.stats.reruns, (unsigned long)bin.stats.maxruns,
                  (unsigned long)bin.stats.curruns);
  }
  // A gap that reaches the last bin has no later row to close it.
  if (gap_start != kNoGap) close_gap(nbins - 1);
}

}  // namespace

void malloc_printf(const char* format, ...) {
  // The text is built on the stack because print_stats calls this with an arena's lock held, where
  // a buffer taken from that arena would have to wait for the same lock.
  char buf[4096];
  va_list args;
  va_start(args, format);
  vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  _malloc_message(buf, "", "", "");
}

extern "C" void jemalloc_stats(jemalloc_stats_record* record) {
  allocator_state_t& st = allocator_state;
  record->abort_on_error = st.abort_on_error ? 1 : 0;
  static const uint8_t kOptionFlags[6] = {0, 1, 0, 0, 0, 0};
  for (int i = 0; i < 6; i++) record->option_flags[i] = kOptionFlags[i];
  record->max_arenas = st.max_arenas;
  record->threshold_max = SIZE_MAX;
  record->quantum = quantum;
  record->small_max = small_max;
  record->max_large_size = arena_max_size;
  record->chunksize = chunksize;
  record->max_dirty_pages = st.max_dirty_pages;
  // The counters below are built up with += and -=, so whatever the caller's record held must be
  // cleared first.
  record->mapped = 0;
  record->allocated = 0;
  record->idle_committed = 0;
  record->dirty_bytes = 0;
  record->metadata_bytes = 0;
  record->bin_free_bytes = 0;

  malloc_mutex_lock(&st.huge_mtx);
  record->allocated += st.huge_stats.allocated;
  // Kept aside, like metadata_mapped below, and added at the very end: until then record->mapped
  // must cover arena chunks alone, because the number of chunk headers is derived from it.
  size_t huge_mapped = st.huge_stats.mapped;
  malloc_mutex_unlock(&st.huge_mtx);

  malloc_mutex_lock(&st.meta_mtx);
  record->metadata_bytes += st.meta_committed;
  size_t metadata_mapped = st.meta_mapped;
  malloc_mutex_unlock(&st.meta_mtx);

  for (size_t i = 0; i < st.max_arenas; i++) {
    arena_t* arena = st.arena_slots[i];
    if (arena == nullptr) continue;
    arena_lock_guard hold(arena, arena_lock_when::always);
    size_t a_mapped = arena->stats.mapped;
    // stats.committed and dirty_npages count pages, while stats.mapped and the allocated counters
    // are already in bytes.
    size_t a_committed = arena->stats.committed * pagesize;
    size_t a_alloc = arena->stats.allocated_small + arena->stats.allocated_large;
    size_t a_dirty = arena->dirty_npages * pagesize;
    size_t a_free = 0;
    size_t headers = 0;
    for (const arena_bin_t& bin : arena->bins) {
      a_free += bin_free_bytes(bin);
      // The bytes in front of a run's first region are its header, one for each current run of the
      // bin.
      headers += bin.stats.curruns * bin.first_reg_offset;
    }
    hold.unlock();

    record->mapped += a_mapped;
    record->allocated += a_alloc;
    record->dirty_bytes += a_dirty;
    // The operands come from one hold of the arena's lock and so describe the same moment; taken
    // at different moments, this unsigned difference could wrap. With one large page allocated in
    // a fresh chunk, 2 pages are committed and 1 is allocated, which leaves 1 page here: the
    // chunk's header, moved to the metadata below.
    record->idle_committed += a_committed - a_alloc - a_dirty - a_free - headers;
    record->bin_free_bytes += a_free;
    record->metadata_bytes += headers;
  }

  // One header page per arena chunk.
  size_t chunk_headers = (record->mapped / chunksize) * pagesize;
  // The header pages are part of the arenas' committed pages and were left in idle_committed by
  // the loop, so they are moved from one field to the other, not just added. Two arena chunks move
  // two pages.
  record->metadata_bytes += chunk_headers;
  record->idle_committed -= chunk_headers;

  record->mapped += huge_mapped + metadata_mapped;
}

void print_stats() {
  allocator_state_t& st = allocator_state;
  if (!st.print_stats_on_exit) return;
  // One buffer serves all the numbers below, so a single message can carry just one umax2s result;
  // the chunk size line, which has two, is sent as two messages.
  char s[21];
  _malloc_message("___ Begin malloc statistics ___\n", "", "", "");
  _malloc_message("Assertions ", "disabled", "\n", "");
  // Together with the fixed letters this prints "ACjPz" or "aCjPz". P can be fixed because the
  // function has already returned if the option is off.
  _malloc_message("Boolean MALLOC_OPTIONS: ", st.abort_on_error ? "A" : "a", "", "");
  static const char* const kFixedLetters[] = {"C", "j", "P", "z", "\n"};
  for (const char* letter : kFixedLetters) _malloc_message(letter, "", "", "");
  _malloc_message("Max arenas: ", umax2s(st.max_arenas, s), "\n", "");
  _malloc_message("Pointer size: ", umax2s(sizeof(void*), s), "\n", "");
  _malloc_message("Quantum size: ", umax2s(quantum, s), "\n", "");
  _malloc_message("Max small size: ", umax2s(small_max, s), "\n", "");
  _malloc_message("Max dirty pages per arena: ", umax2s(st.max_dirty_pages, s), "\n", "");
  _malloc_message("Chunk size: ", umax2s(chunksize, s), "", "");
  _malloc_message(" (2^", umax2s(chunksize_2pow, s), ")\n", "");

  size_t allocated = 0;
  size_t mapped = 0;
  for (size_t i = 0; i < st.max_arenas; i++) {
    arena_t* arena = st.arena_slots[i];
    if (arena == nullptr) continue;
    // The guard ends with each pass of the loop, so one arena is released before the next is
    // locked.
    arena_lock_guard hold(arena, arena_lock_when::always);
    allocated += arena->stats.allocated_small + arena->stats.allocated_large;
    mapped += arena->stats.mapped;
  }
  malloc_mutex_lock(&st.huge_mtx);
  allocated += st.huge_stats.allocated;
  mapped += st.huge_stats.mapped;
  malloc_mutex_unlock(&st.huge_mtx);
  malloc_mutex_lock(&st.meta_mtx);
  mapped += st.meta_mapped;
  malloc_mutex_unlock(&st.meta_mtx);
  malloc_printf("Allocated: %zu, mapped: %zu\n", allocated, mapped);

  malloc_printf("huge: nmalloc      ndalloc    allocated\n");
  malloc_printf(" %12llu %12llu %12zu\n", (unsigned long long)st.huge_stats.nmalloc,
                (unsigned long long)st.huge_stats.ndalloc, st.huge_stats.allocated);

  for (size_t i = 0; i < st.max_arenas; i++) {
    arena_t* arena = st.arena_slots[i];
    if (arena == nullptr) continue;
    malloc_printf("\narenas[%u]:\n", unsigned(i));
    // Held for the whole block, so that the arena's totals and its bin rows agree with each other.
    arena_lock_guard hold(arena, arena_lock_when::always);
    print_arena(arena);
  }
  _malloc_message("--- End malloc statistics ---\n", "", "", "");
}
