// Writing the heap map snapshot (format in HeapMap.h): every arena chunk's
// pages as states, the huge allocations and cached ranges, and the totals.
// The walk holds every allocator lock, so the snapshot is of one moment; the
// text goes out through a buffer on the stack with plain writes.
#include "heap_observers/HeapMap.h"

#include <string.h>

#include "heap_observers/HeapMapInternal.h"
#include "heap_observers/TextOut.h"

namespace {

constexpr char kBinDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
static_assert(sizeof kBinDigits - 1 == nbins, "a digit for every bin");

char free_state(const arena_chunk_map_t& page) {
  if (page.is_dirty()) return 'D';
  if (page.is_madvised()) return 'M';
  return 'F';
}

// The three page fields of one arena chunk. A record the heap check would
// reject is drawn a page at a time rather than followed.
void chunk_fields(const arena_t* arena, const arena_chunk_t* chunk, char* states, char* starts, char* fill) {
  memset(states, 'H', arena_chunk_header_npages);
  memset(starts, '|', arena_chunk_header_npages);
  memset(fill, '-', chunk_npages);
  for (size_t i = arena_chunk_header_npages; i < chunk_npages;) {
    const arena_chunk_map_t& first = chunk->map[i];
    size_t npages = 1;
    char state;
    char tenths = '-';
    if (!first.is_allocated()) {
      npages = first.size() >> pagesize_2pow;
      state = 0;  // each page its own
    } else if (first.is_large()) {
      npages = first.size() >> pagesize_2pow;
      state = 'L';
    } else {
      const arena_run_t* run = first.small_run();
      const arena_bin_t* bin = run->bin;
      bool whole = run == reinterpret_cast<const arena_run_t*>(page_address(const_cast<arena_chunk_t*>(chunk), i)) &&
                   bin >= arena->bins && bin < arena->bins + nbins;
      unsigned b = whole ? unsigned(bin - arena->bins) : 0;
      npages = whole ? bin->run_size >> pagesize_2pow : 1;
      state = kBinDigits[b];
      if (whole && bin->nregs != 0) {
        uint32_t used = bin->nregs - (run->nfree < bin->nregs ? run->nfree : bin->nregs);
        uint32_t t = used * 10 / bin->nregs;
        tenths = char('0' + (t > 9 ? 9 : t));
      }
    }
    if (npages == 0 || i + npages > chunk_npages) npages = 1;
    for (size_t j = i; j < i + npages; j++) {
      states[j] = state != 0 ? state : free_state(chunk->map[j]);
      starts[j] = j == i ? '|' : '.';
      fill[j] = tenths;
    }
    i += npages;
  }
}

}  // namespace

int write_heap_map(int fd, heap_arenas_t arenas) {
  text_out_t out(fd);
  allocator_lock_all(arenas.list, arenas.count);
  out.format("heap map 1\n");
  size_t arena_mapped = 0, committed_pages = 0, dirty_pages = 0, arena_allocated = 0;
  for (size_t k = 0; k < arenas.count; k++) {
    const arena_t* a = arenas.list[k];
    if (a == nullptr) continue;
    arena_mapped += a->stats.mapped;
    committed_pages += a->stats.committed;
    dirty_pages += a->dirty_npages;
    arena_allocated += a->stats.allocated_small + a->stats.allocated_large;
  }
  for (size_t i = 0; i < registry_chunks; i++) {
    registry_entry_t e = read_registry(arenas, i << chunksize_2pow);
    if (e.kind != registered_as::arena_chunk) continue;
    char states[chunk_npages], starts[chunk_npages], fill[chunk_npages];
    chunk_fields(arenas.list[e.arena], reinterpret_cast<const arena_chunk_t*>(e.chunk), states, starts, fill);
    out.format("chunk %#010lx arena %zu ", (unsigned long)reinterpret_cast<uintptr_t>(e.chunk), e.arena);
    out.text(states, chunk_npages);
    out.text(" ", 1);
    out.text(starts, chunk_npages);
    out.text(" ", 1);
    out.text(fill, chunk_npages);
    out.text("\n", 1);
  }
  const allocator_state_t& st = allocator_state;
  st.huge_tree.for_each([&](const extent_node_t* node) {
    out.format("huge %#010lx %zu\n", (unsigned long)reinterpret_cast<uintptr_t>(node->addr), node->size);
  });
  st.chunks_ad.for_each([&](const extent_node_t* node) {
    out.format("cached %#010lx %zu\n", (unsigned long)reinterpret_cast<uintptr_t>(node->addr), node->size);
  });
  out.format("totals mapped %zu committed %zu dirty %zu allocated %zu arena-allocated %zu\n",
             arena_mapped + st.huge_stats.mapped + st.meta_mapped, committed_pages * pagesize,
             dirty_pages * pagesize, arena_allocated + st.huge_stats.allocated, arena_allocated);
  allocator_unlock_all(arenas.list, arenas.count);
  return out.flush();
}

extern "C" int qnd_write_heap_map(int fd) { return write_heap_map(fd, process_arenas()); }
