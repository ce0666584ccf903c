// The heap consistency check: with every allocator lock held, proves that the
// allocator's redundant records agree, and names the first rule broken.
//
// Order of the walk: the registry first (which chunks are in use, and for
// whom), then the huge allocations and the chunk cache, then each arena:
// its trees' shapes before anything is looked up in them (a search in a
// tree with a cycle would not end), then the page map of each of its chunks,
// run by run, against the trees, the bins and the counters. Pointers taken
// from a record are proved to point at an element of the right kind before
// they are followed, so that a broken record is reported, not crashed on.
// Everything lives on the stack: nothing is allocated from the heap being
// checked.
#include "heap_observers/HeapCheck.h"

#include <stdarg.h>
#include <stdio.h>

#include "guarded/GuardedSampling.h"
#include "heap_observers/HeapCheckInternal.h"

namespace {

// Indexed by the numeric value of heap_fault, so the strings must stand in the enumerators' order.
// The assertion below compares only the number of entries: two names swapped would still compile,
// and the check would then report one rule under the other's name.
const char* const kFaultNames[] = {
    "none",          "arena-magic",       "page-map",         "page-flags",       "free-run-ends",
    "free-runs-adjacent", "dirty-count",  "tree-link",        "tree-order",       "tree-colour",
    "avail-runs",    "dirty-chunks",      "bin-runs",         "spare",            "run-magic",
    "run-bin",       "run-free-count",    "run-mask-tail",    "run-lowest-free",  "current-run",
    "stats-small",   "stats-large",       "stats-runs",       "stats-committed",  "stats-mapped",
    "huge",          "chunk-cache",       "registry-missing", "registry-stray",   "metadata",
    "guarded-slots",
};
// The count is taken from guarded_slots, so that must stay the last enumerator. One added after it
// would not be noticed here, and heap_fault_name would read past the array for it.
static_assert(sizeof kFaultNames / sizeof kFaultNames[0] == size_t(heap_fault::guarded_slots) + 1,
              "a name for every rule");

// The first broken rule, written once.
class verdict_t {
 public:
  bool ok() const { return fault_ == heap_fault::none; }
  heap_fault fault() const { return fault_; }

  // Records the fault with its place (printf-style) and returns false.
  __attribute__((format(printf, 3, 4))) bool fail(heap_fault fault, const char* format, ...) {
    // Only the first failure is recorded and printed. A later call still returns false, so a check
    // can write `return v.fail(...)` without asking whether something had already gone wrong.
    if (fault_ != heap_fault::none) return false;
    fault_ = fault;
    // Fixed buffers, since the message may not be allocated from the heap under check. A long
    // place is cut at 255 characters. With the longest name, free-runs-adjacent (18 characters),
    // the line comes to 18 + 2 + 255 + 1 = 276 characters, so the newline still fits in 320.
    char where[256];
    va_list args;
    va_start(args, format);
    vsnprintf(where, sizeof where, format, args);
    va_end(args);
    char line[320];
    snprintf(line, sizeof line, "%s: %s\n", heap_fault_name(fault), where);
    _malloc_message("<jemalloc>", ": (malloc) heap check failed: ", line, "");
    return false;
  }

 private:
  heap_fault fault_ = heap_fault::none;
};

// The shape of one tree: every node an element its kind allows (`valid`,
// asked before a node's links are read), in strictly increasing order, no
// red right child, no red child of a red node, a black root and sentinel,
// the same number of black nodes on every path. Counts the elements.
template <typename T, rb_node<T> T::*Link, int (*Compare)(const T*, const T*), typename Valid>
class tree_check_t {
 public:
  using tree_t = rb_tree<T, Link, Compare>;
  tree_check_t(verdict_t& v, const tree_t& tree, const char* name, const void* owner, Valid valid)
      : v_(v), tree_(tree), name_(name), owner_(owner), valid_(valid) {}

  // The sentinel is looked at first because walk() ends its descents there. The root's colour
  // comes last: its links may be read only once walk() has put the root through valid_.
  bool run() {
    const T* nil = &tree_.nil;
    rb_links<T> sentinel = links_of<T, Link>(nil);
    if (sentinel.left != nil || sentinel.right != nil || sentinel.red)
      return v_.fail(heap_fault::tree_colour, "%s of %p: the sentinel's links or colour changed", name_, owner_);
    if (walk(tree_.root, 0) < 0) return false;
    if (tree_.root != nil && links_of<T, Link>(tree_.root).red)
      return v_.fail(heap_fault::tree_colour, "%s of %p: red root %p", name_, owner_,
                     static_cast<const void*>(tree_.root));
    return true;
  }
  size_t count() const { return count_; }

 private:
  // Black height of the subtree at n, or -1 once a rule is broken.
  int walk(const T* n, int depth) {
    // The sentinel counts as height 0 and is never passed to valid_, since it lies inside the tree
    // object and not where the elements do. A black node with two sentinel children thus returns
    // 1, a red one 0.
    if (n == &tree_.nil) return 0;
    // No valid tree of 2^32 elements is this deep: a deeper path is a cycle.
    if (depth > 64 || !valid_(n))
      return fail(heap_fault::tree_link, n, "is no element of it");
    rb_links<T> l = links_of<T, Link>(n);
    // Left subtree, node, right subtree: in this order last_ is the node's predecessor in the
    // whole tree, not just in its subtree, so comparing neighbours is enough to prove the order. A
    // result of 0 fails too, which refuses equal elements.
    int left = walk(l.left, depth + 1);
    if (left < 0) return -1;
    if (last_ != nullptr && Compare(last_, n) >= 0)
      return fail(heap_fault::tree_order, n, "is not above the element before it");
    last_ = n;
    count_++;
    int right = walk(l.right, depth + 1);
    if (right < 0) return -1;
    // The children's colours are read only after both walks have returned, when each child is
    // known to be the sentinel or a valid element. Reading them earlier could follow a broken
    // link.
    const char* broken = nullptr;
    if (l.right != &tree_.nil && links_of<T, Link>(l.right).red) broken = "has a red right child";
    else if (l.red && l.left != &tree_.nil && links_of<T, Link>(l.left).red) broken = "and its left child are both red";
    else if (left != right) broken = "has subtrees of different black heights";
    if (broken != nullptr) return fail(heap_fault::tree_colour, n, broken);
    return left + (l.red ? 0 : 1);
  }

  // The walk's form of failing: the verdict gets the fault, and the -1 makes each caller up the
  // recursion return at once, as no black height is negative.
  int fail(heap_fault fault, const T* n, const char* what) {
    v_.fail(fault, "%s of %p: node %p %s", name_, owner_, static_cast<const void*>(n), what);
    return -1;
  }

  verdict_t& v_;
  const tree_t& tree_;
  const char* name_;
  const void* owner_;
  Valid valid_;
  // The element visited last in the in-order walk; null until the leftmost one has been passed.
  // Together with count_ it makes the object good for one run() only.
  const T* last_ = nullptr;
  size_t count_ = 0;
};

// Lets the template arguments be deduced from the tree and the predicate. The count is written
// only when the tree passes, so a caller must not read it after false.
template <typename T, rb_node<T> T::*Link, int (*Compare)(const T*, const T*), typename Valid>
bool check_tree(verdict_t& v, const rb_tree<T, Link, Compare>& tree, const char* name, const void* owner,
                Valid valid, size_t* count) {
  tree_check_t<T, Link, Compare, Valid> check(v, tree, name, owner, valid);
  if (!check.run()) return false;
  *count = check.count();
  return true;
}

// What the registry says of every chunk address, read once, and the chunks
// it holds in address order.
struct registry_view_t {
  // kind and arena are indexed by chunk number, that is the address shifted right by
  // chunksize_2pow. Only the first nheld entries of held are set; they are chunk numbers in rising
  // order, of arena chunks and huge allocations alike.
  registered_as kind[registry_chunks];
  uint16_t arena[registry_chunks];
  uint16_t held[registry_chunks];
  size_t nheld;

  // The shift drops the offset, so an address anywhere in a chunk gets that chunk's answer.
  // Callers that need the chunk's own start test chunk_offset as well.
  bool owned_by(const void* chunk, size_t arena_index) const {
    size_t i = reinterpret_cast<uintptr_t>(chunk) >> chunksize_2pow;
    return kind[i] == registered_as::arena_chunk && arena[i] == arena_index;
  }
};

const arena_chunk_t* chunk_at(size_t index) {
  return reinterpret_cast<const arena_chunk_t*>(index << chunksize_2pow);
}

// Extent nodes come from metadata memory in 64-byte granules.
bool valid_extent(const extent_node_t* node) {
  // The cheap tests come before page_is_mapped, and all of them before the node's links are read.
  // They show that the node can be read, not that it is in use; the order, the counts and the
  // totals checked later have to show the rest.
  return node != nullptr && (reinterpret_cast<uintptr_t>(node) & (meta_granule - 1)) == 0 &&
         page_is_mapped(node);
}

// The map element at p, if p is one of a chunk of arena `index` (the header
// page's excepted).
bool valid_map_element(const registry_view_t& reg, size_t index, const arena_chunk_map_t* p) {
  // Ownership is asked of the registry by address alone, so a wild pointer is refused before
  // anything is read through it. The offset is plain address arithmetic too. For a pointer below
  // the map it wraps round to a very large number, which the upper bound then refuses.
  auto* chunk = chunk_of<arena_chunk_t>(p);
  if (!reg.owned_by(chunk, index)) return false;
  uintptr_t offset = reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(chunk->map);
  return offset % sizeof(arena_chunk_map_t) == 0 &&
         offset / sizeof(arena_chunk_map_t) >= arena_chunk_header_npages &&
         offset / sizeof(arena_chunk_map_t) < chunk_npages;
}

size_t element_page(const arena_chunk_map_t* p) {
  return size_t(p - chunk_of<arena_chunk_t>(p)->map);
}

// ---------------------------------------------------------------------------
// The registry, the huge allocations and the chunk cache.

bool check_registry(verdict_t& v, heap_arenas_t arenas, registry_view_t* reg) {
  // Fills the view the later checks look things up in, so it has to run first. A chunk is entered
  // in held before its kind is judged, but a stray one ends the whole check, so the arena checks
  // never meet it.
  reg->nheld = 0;
  for (size_t i = 0; i < registry_chunks; i++) {
    registry_entry_t e = read_registry(arenas, i << chunksize_2pow);
    reg->kind[i] = e.kind;
    reg->arena[i] = uint16_t(e.arena);
    if (e.kind != registered_as::nothing) reg->held[reg->nheld++] = uint16_t(i);
    if (e.kind == registered_as::stray)
      return v.fail(heap_fault::registry_stray,
                    "registry entry of chunk %p (%p) is no arena chunk of the arenas checked and no huge allocation",
                    static_cast<void*>(e.chunk), chunk_registry_get(e.chunk));
  }
  return true;
}

bool check_huge(verdict_t& v, const registry_view_t& reg) {
  const allocator_state_t& st = allocator_state;
  size_t count;
  if (!check_tree(v, st.huge_tree, "huge tree", &st.huge_tree, valid_extent, &count)) return false;
  size_t allocated = 0, mapped = 0;
  uintptr_t end = 0;
  // for_each runs on to the end of the tree whatever the callback finds, so this flag makes the
  // remaining visits return at once. The totals are then incomplete, which is why they are not
  // compared after a failure.
  bool fine = true;
  st.huge_tree.for_each([&](const extent_node_t* node) {
    if (!fine) return;
    uintptr_t addr = reinterpret_cast<uintptr_t>(node->addr);
    if (chunk_offset(node->addr) != 0 || addr == 0 || node->size == 0 || (node->size & pagesize_mask) != 0) {
      fine = v.fail(heap_fault::huge, "huge node %p: address %p, size %zu", static_cast<const void*>(node),
                    node->addr, node->size);
    } else if (addr < end) {
      // Only overlap is refused: an allocation may begin exactly where the one before it ends. The
      // test counts on the tree being visited by rising address.
      fine = v.fail(heap_fault::huge, "huge allocation %p overlaps the one before it", node->addr);
    } else if (reg.kind[addr >> chunksize_2pow] != registered_as::huge) {
      fine = v.fail(heap_fault::registry_missing, "huge allocation %p is not registered", node->addr);
    }
    // A huge allocation occupies whole chunks but its size is a multiple of pages only. One of a
    // chunk and a page adds just that to allocated, and two chunks to mapped and to the end that
    // the next address is held against.
    end = addr + chunk_ceiling(node->size);
    allocated += node->size;
    mapped += chunk_ceiling(node->size);
  });
  if (!fine) return false;
  const huge_stats_t& s = st.huge_stats;
  if (s.allocated != allocated || s.mapped != mapped || s.nmalloc - s.ndalloc != count)
    return v.fail(heap_fault::huge,
                  "huge statistics: allocated %zu, mapped %zu, %llu live; the tree holds %zu bytes in %zu "
                  "chunk bytes, %zu allocations",
                  s.allocated, s.mapped, (unsigned long long)(s.nmalloc - s.ndalloc), allocated, mapped,
                  count);
  return true;
}

bool check_chunk_cache(verdict_t& v, const registry_view_t& reg) {
  const allocator_state_t& st = allocator_state;
  size_t by_size, by_address;
  if (!check_tree(v, st.chunks_szad, "chunk cache by size", &st.chunks_szad, valid_extent, &by_size) ||
      !check_tree(v, st.chunks_ad, "chunk cache by address", &st.chunks_ad, valid_extent, &by_address))
    return false;
  // Equal counts are half of the proof that both trees hold the same ranges. The other half is the
  // search below, which finds each range of the address tree in the size tree; with equal counts
  // there is then no room for an extra one there.
  if (by_size != by_address)
    return v.fail(heap_fault::chunk_cache, "chunk cache: %zu ranges by size, %zu by address", by_size,
                  by_address);
  size_t bytes = 0;
  uintptr_t end = 0;
  bool fine = true;
  st.chunks_ad.for_each([&](const extent_node_t* node) {
    if (!fine) return;
    uintptr_t addr = reinterpret_cast<uintptr_t>(node->addr);
    if (chunk_offset(node->addr) != 0 || node->size == 0 || (node->size & chunksize_mask) != 0) {
      fine = v.fail(heap_fault::chunk_cache, "cached range %p: address %p, size %zu",
                    static_cast<const void*>(node), node->addr, node->size);
      return;
    }
    // Stricter than for huge allocations: a range that starts right at the end of the last one
    // fails as well, because neighbouring cached ranges have to be merged into one. An end of 0
    // means there was no range before.
    if (end != 0 && addr <= end) {
      fine = v.fail(heap_fault::chunk_cache, "cached range %p touches or overlaps the one before it", node->addr);
      return;
    }
    // The result is compared by identity, since a different node with the same key would also be
    // found by the search. Searching is possible here only because check_tree has already proved
    // the size tree's shape and order.
    if (st.chunks_szad.search(node) != node) {
      fine = v.fail(heap_fault::chunk_cache, "cached range %p is not in the tree by size", node->addr);
      return;
    }
    // Each chunk of the range is looked up, not just the first, since a cached range may span
    // several and the cache's memory must not be registered to anyone.
    for (uintptr_t c = addr; c < addr + node->size; c += chunksize) {
      if (reg.kind[c >> chunksize_2pow] != registered_as::nothing) {
        fine = v.fail(heap_fault::registry_stray, "chunk %p of cached range %p is registered",
                      reinterpret_cast<void*>(c), node->addr);
        return;
      }
    }
    end = addr + node->size;
    bytes += node->size;
  });
  if (!fine) return false;
  size_t recycled = __atomic_load_n(&st.recycled_bytes, __ATOMIC_RELAXED);
  if (recycled != bytes)
    return v.fail(heap_fault::chunk_cache, "recycled bytes %zu, the cache holds %zu", recycled, bytes);
  return true;
}

bool check_metadata(verdict_t& v) {
  const allocator_state_t& st = allocator_state;
  // The marks must satisfy next <= high water <= end, with committed no larger than mapped and
  // mapped a whole number of chunks. While next is still 0 it is not compared with the high water
  // mark.
  if (st.meta_next > st.meta_end || st.meta_high_water > st.meta_end ||
      (st.meta_next != 0 && st.meta_high_water < st.meta_next) || st.meta_committed > st.meta_mapped ||
      (st.meta_mapped & chunksize_mask) != 0)
    return v.fail(heap_fault::metadata, "next %#lx, high water %#lx, end %#lx, committed %zu, mapped %zu",
                  (unsigned long)st.meta_next, (unsigned long)st.meta_high_water, (unsigned long)st.meta_end,
                  st.meta_committed, st.meta_mapped);
  return true;
}

// ---------------------------------------------------------------------------
// An arena.

// What the page walk of an arena counts, to hold against its records.
struct arena_tally_t {
  // dirty and committed are in pages, and committed includes the chunks' header pages. The sums
  // start at zero and grow over all of an arena's chunks, so they mean something only after the
  // last chunk has been walked.
  size_t dirty = 0;
  size_t committed = 0;
  size_t free_runs = 0;  // outside the spare
  size_t dirty_chunks = 0;
  size_t small_bytes = 0, small_regions = 0;
  size_t large_bytes = 0, large_runs = 0;
  size_t bin_runs[nbins] = {};
  size_t bin_tree_runs[nbins] = {};  // runs that belong in the bin's tree
};

// Checks one arena, once: the tallies only ever grow, so a second run() on the same object would
// count double. The page walk tests each run against the arena's records as it goes, and
// counters() compares the sums at the end.
class arena_check_t {
 public:
  arena_check_t(verdict_t& v, const registry_view_t& reg, const arena_t* arena, size_t index)
      : v_(v), reg_(reg), arena_(arena), index_(index) {}

  bool run() {
    if (arena_->magic != ARENA_MAGIC)
      return v_.fail(heap_fault::arena_magic, "arena %p: magic %#x", static_cast<const void*>(arena_),
                     arena_->magic);
    // The chunks the registry gives the arena, against what it says it maps,
    // before anything in a chunk is followed.
    size_t registered = 0;
    for (size_t k = 0; k < reg_.nheld; k++) registered += reg_.owned_by(chunk_at(reg_.held[k]), index_);
    // The division rounds down, so this test catches only missing registrations. With 3 chunks
    // mapped, 2 registered is a registry fault. 4 registered, or a mapped figure that is no
    // multiple of the chunk size, passes here and is caught by the exact comparison below.
    size_t held = arena_->stats.mapped / chunksize;
    if (registered < held)
      return v_.fail(heap_fault::registry_missing, "arena %p: maps %zu chunks, %zu of them registered",
                     static_cast<const void*>(arena_), held, registered);
    if (arena_->stats.mapped != registered * chunksize)
      return v_.fail(heap_fault::stats_mapped, "arena %p: mapped %zu bytes, holds %zu chunks",
                     static_cast<const void*>(arena_), arena_->stats.mapped, registered);
    // These come before the page walk because it uses what they prove: it searches the trees,
    // compares runs with runcur and treats the spare differently. Within the line trees() leads,
    // so that no later step can search a tree with a broken link.
    if (!trees() || !current_runs() || !spare()) return false;
    for (size_t k = 0; k < reg_.nheld; k++) {
      const arena_chunk_t* c = chunk_at(reg_.held[k]);
      if (reg_.owned_by(c, index_) && !chunk(c)) return false;
    }
    return counters();
  }

 private:
  bool trees() {
    const arena_t* a = arena_;
    // Free-run and bin trees are linked through page map elements, so a node must be one of this
    // arena's. The dirty tree is linked through the chunks themselves, so there a node must be the
    // exact start of a chunk the arena owns.
    auto element = [this](const arena_chunk_map_t* p) { return valid_map_element(reg_, index_, p); };
    auto chunk_of_arena = [this](const arena_chunk_t* c) {
      return chunk_offset(c) == 0 && reg_.owned_by(c, index_);
    };
    if (!check_tree(v_, a->avail_runs, "free-run tree", a, element, &avail_count_) ||
        !check_tree(v_, a->dirty_chunks, "dirty-chunk tree", a, chunk_of_arena, &dirty_count_))
      return false;
    for (unsigned b = 0; b < nbins; b++) {
      if (!check_tree(v_, a->bins[b].runs, "run tree", &a->bins[b], element, &bin_tree_count_[b]))
        return false;
    }
    return true;
  }

  // The small run whose first page has the map element p, or null.
  const arena_run_t* run_at(const arena_chunk_map_t* p) const {
    // Each page of a small run stores the run's address in its word. It is compared with the
    // address of the page the element stands for, so only the first page matches: for a run on
    // pages 5 to 8, element 5 gives the run, while element 6 names page 5 and gives null. The
    // stored pointer is not followed here.
    if (!p->is_allocated() || p->is_large()) return nullptr;
    const arena_run_t* run = p->small_run();
    auto* chunk = chunk_of<arena_chunk_t>(p);
    return run == reinterpret_cast<const arena_run_t*>(page_address(const_cast<arena_chunk_t*>(chunk), element_page(p)))
               ? run
               : nullptr;
  }

  bool current_runs() {
    for (unsigned b = 0; b < nbins; b++) {
      const arena_bin_t& bin = arena_->bins[b];
      const arena_run_t* run = bin.runcur;
      // A bin without a current run is in order.
      if (run == nullptr) continue;
      const arena_chunk_map_t* p = map_element_of(run);
      // The order of the tests matters: run->bin is read last, after the address is known to be a
      // page of one of the arena's chunks and the page map agrees that a small run starts there. A
      // run at chunk offset 0 would lie on the header. The run's magic is left to small_run().
      if (chunk_offset(run) == 0 || (reinterpret_cast<uintptr_t>(run) & pagesize_mask) != 0 ||
          !valid_map_element(reg_, index_, p) || run_at(p) != run || run->bin != &bin)
        return v_.fail(heap_fault::current_run, "arena %p bin %u (%zu bytes): current run %p is no run of the bin",
                       static_cast<const void*>(arena_), b, bin.reg_size, static_cast<const void*>(run));
    }
    return true;
  }

  bool spare() {
    const arena_chunk_t* s = arena_->spare;
    if (s == nullptr) return true;
    if (chunk_offset(s) != 0 || !reg_.owned_by(s, index_))
      return v_.fail(heap_fault::spare, "arena %p: spare %p is no registered chunk of the arena",
                     static_cast<const void*>(arena_), static_cast<const void*>(s));
    // The spare is an empty chunk: its first page after the header must start a free run of
    // arena_max_size. The map is read only after the registry has confirmed the chunk. Having no
    // spare is fine.
    if (!s->map[arena_chunk_header_npages].is_free_run_of(arena_max_size))
      return v_.fail(heap_fault::spare, "arena %p: spare %p is not one free run", static_cast<const void*>(arena_),
                     static_cast<const void*>(s));
    return true;
  }

  bool chunk(const arena_chunk_t* c) {
    const void* at = c;
    // Header pages are not described by runs, so the walk below never counts them; they are added
    // here to keep the committed figure comparable with the arena's.
    tally_.committed += arena_chunk_header_npages;
    if (c->map[0].bits != 0)
      return v_.fail(heap_fault::page_map, "chunk %p page 0: header word %#zx", at, c->map[0].bits);
    size_t dirty = 0;
    bool previous_free = false;
    // Steps from run to run, not page to page: the function called for each run sets npages.
    // free_run() and large_run() refuse a length of zero, on which the loop would stand still, and
    // a run reaching past the chunk is refused before its further pages are read.
    for (size_t i = arena_chunk_header_npages; i < chunk_npages;) {
      const arena_chunk_map_t& first = c->map[i];
      size_t npages = 0;
      if (!first.is_allocated()) {
        // Two free runs side by side should have been merged when the second was released. The
        // flag starts afresh in each chunk, since runs do not cross chunks.
        if (previous_free)
          return v_.fail(heap_fault::free_runs_adjacent, "chunk %p page %zu: free run follows a free run", at, i);
        if (!free_run(c, i, &npages, &dirty)) return false;
        previous_free = true;
      } else {
        if (first.is_large() ? !large_run(c, i, &npages) : !small_run(c, i, &npages)) return false;
        previous_free = false;
      }
      i += npages;
    }
    if (c->dirty_npages != dirty)
      return v_.fail(heap_fault::dirty_count, "chunk %p: counts %zu dirty pages, has %zu", at, c->dirty_npages, dirty);
    // A chunk belongs in the dirty tree exactly when it has at least one dirty page, so both a
    // missing and a superfluous entry fail. The search relies on trees() having passed.
    bool in_tree = arena_->dirty_chunks.search(c) == c;
    if (in_tree != (dirty > 0))
      return v_.fail(heap_fault::dirty_chunks, "chunk %p with %zu dirty pages is %s the dirty tree of arena %p", at,
                     dirty, in_tree ? "in" : "not in", static_cast<const void*>(arena_));
    tally_.dirty += dirty;
    tally_.dirty_chunks += dirty > 0;
    return true;
  }

  bool free_run(const arena_chunk_t* c, size_t i, size_t* npages, size_t* dirty) {
    const void* at = c;
    size_t size = c->map[i].size();
    *npages = size >> pagesize_2pow;
    // The bound has to hold before the last page's word is read, or a broken size would lead
    // outside the map.
    if (*npages == 0 || i + *npages > chunk_npages)
      return v_.fail(heap_fault::page_map, "chunk %p page %zu: free run of %zu bytes", at, i, size);
    // A free run keeps its size at both ends, so that a neighbour on either side can find its
    // extent. The words between are not compared for size, only for their flags.
    size_t last = i + *npages - 1;
    if (c->map[last].size() != size)
      return v_.fail(heap_fault::free_run_ends, "chunk %p page %zu: free run of %zu bytes, its last page %zu says %zu",
                     at, i, size, last, c->map[last].size());
    for (size_t j = i; j <= last; j++) {
      const arena_chunk_map_t& page = c->map[j];
      // Sizes are whole pages, so the bits of a map word below the page size are free to hold
      // flags.
      size_t flags = page.bits & pagesize_mask;
      if (page.is_allocated())
        return v_.fail(heap_fault::page_map, "chunk %p page %zu: allocated inside the free run from page %zu", at, j, i);
      // What the transitions leave on a free page: fresh (decommitted,
      // zeroed), released dirty, purged, or released clean.
      if (flags != (CHUNK_MAP_DECOMMITTED | CHUNK_MAP_ZEROED) && flags != CHUNK_MAP_DIRTY &&
          flags != CHUNK_MAP_MADVISED && flags != 0)
        return v_.fail(heap_fault::page_flags, "chunk %p page %zu: free page with flags %#zx", at, j, flags);
      *dirty += page.is_dirty();
      tally_.committed += !page.is_uncommitted();
    }
    bool in_tree = arena_->avail_runs.search(&c->map[i]) == &c->map[i];
    // The spare's free run is kept out of the tree and out of free_runs alike. Counting it here
    // would make the comparison with the tree's count in counters() fail for an arena that has a
    // spare.
    if (c == arena_->spare) {
      if (in_tree)
        return v_.fail(heap_fault::avail_runs, "spare chunk %p: its free run is in the free-run tree", at);
    } else {
      if (!in_tree)
        return v_.fail(heap_fault::avail_runs, "chunk %p page %zu: free run of %zu bytes is not in the free-run tree",
                       at, i, size);
      tally_.free_runs++;
    }
    return true;
  }

  bool large_run(const arena_chunk_t* c, size_t i, size_t* npages) {
    const void* at = c;
    size_t size = c->map[i].size();
    *npages = size >> pagesize_2pow;
    // The first word holds the run's size and exactly these two flags; the words after it hold the
    // flags with a size of zero. With 4096-byte pages, a size of 12288 is a run of 3 pages, of
    // which the second and third must have nothing but the flags.
    if (*npages == 0 || i + *npages > chunk_npages || (c->map[i].bits & pagesize_mask) != (CHUNK_MAP_LARGE | CHUNK_MAP_ALLOCATED))
      return v_.fail(heap_fault::page_map, "chunk %p page %zu: large run word %#zx", at, i, c->map[i].bits);
    for (size_t j = i + 1; j < i + *npages; j++) {
      if (c->map[j].bits != (CHUNK_MAP_LARGE | CHUNK_MAP_ALLOCATED))
        return v_.fail(heap_fault::page_map, "chunk %p page %zu: word %#zx inside the large run from page %zu", at, j,
                       c->map[j].bits, i);
    }
    tally_.committed += *npages;
    tally_.large_bytes += size;
    tally_.large_runs++;
    return true;
  }

  bool small_run(const arena_chunk_t* c, size_t i, size_t* npages) {
    const void* at = c;
    // Each step here proves the pointer the next one follows: run_at() the run before its magic is
    // read, the magic before its bin is trusted, and the bin's address before run_size is taken
    // from it.
    const arena_run_t* run = run_at(&c->map[i]);
    if (run == nullptr || (c->map[i].bits & pagesize_mask) != CHUNK_MAP_ALLOCATED)
      return v_.fail(heap_fault::page_map, "chunk %p page %zu: word %#zx starts no run", at, i, c->map[i].bits);
    if (run->magic != ARENA_RUN_MAGIC)
      return v_.fail(heap_fault::run_magic, "run %p: magic %#x", static_cast<const void*>(run), run->magic);
    const arena_bin_t* bin = run->bin;
    uintptr_t b0 = reinterpret_cast<uintptr_t>(&arena_->bins[0]);
    uintptr_t bp = reinterpret_cast<uintptr_t>(bin);
    // The bin pointer must fall on an element of this arena's own bins array. The range alone
    // would let through a pointer into the middle of a bin, hence the remainder.
    if (bp < b0 || bp >= b0 + sizeof arena_->bins || (bp - b0) % sizeof(arena_bin_t) != 0)
      return v_.fail(heap_fault::run_bin, "run %p: bin %p is none of arena %p", static_cast<const void*>(run),
                     static_cast<const void*>(bin), static_cast<const void*>(arena_));
    unsigned b = unsigned(bin - arena_->bins);
    *npages = bin->run_size >> pagesize_2pow;
    if (i + *npages > chunk_npages)
      return v_.fail(heap_fault::run_bin, "run %p of bin %u: %zu pages do not fit its chunk", static_cast<const void*>(run),
                     b, *npages);
    // Unlike a large run's, these words are all the same, since each page carries the address of
    // the run's start and the same flag.
    for (size_t j = i + 1; j < i + *npages; j++) {
      if (c->map[j].bits != c->map[i].bits)
        return v_.fail(heap_fault::page_map, "chunk %p page %zu: word %#zx inside run %p", at, j, c->map[j].bits,
                       static_cast<const void*>(run));
    }
    // Must precede the sums below: it proves nfree to be less than nregs, so that the unsigned
    // differences cannot wrap.
    if (!regions(run, *bin, b)) return false;

    // The current run is never in the tree, and may be full: a bin takes
    // another run only at the allocation after its current one filled up.
    bool in_tree = bin->runs.search(&c->map[i]) == &c->map[i];
    // A full run that is not current is in no tree, and only the page map leads to it; it joins
    // the tree again once it has a free region.
    bool belongs = run != bin->runcur && run->nfree > 0;
    if (in_tree != belongs)
      return v_.fail(heap_fault::bin_runs, "run %p of bin %u (%u of %u regions free%s) is %s its bin's tree",
                     static_cast<const void*>(run), b, run->nfree, bin->nregs,
                     run == bin->runcur ? ", current" : "", in_tree ? "in" : "not in");
    tally_.bin_runs[b]++;
    tally_.bin_tree_runs[b] += belongs;
    tally_.committed += *npages;
    // Regions in use are those not free. With 32 regions of 48 bytes and 5 free, the run adds 27
    // regions and 1296 bytes.
    tally_.small_regions += bin->nregs - run->nfree;
    tally_.small_bytes += (bin->nregs - run->nfree) * bin->reg_size;
    return true;
  }

  // The run's mask against its free count and lowest-free hint.
  bool regions(const arena_run_t* run, const arena_bin_t& bin, unsigned b) {
    const void* r = run;
    // A set bit stands for a free region. mask_nelms, one past the last word, serves as the value
    // for a run with no free region at all.
    uint32_t set = 0, lowest_free_word = bin.mask_nelms;
    for (uint32_t w = 0; w < bin.mask_nelms; w++) {
      uint32_t word = run->regs_mask[w];
      // Bits past the last region must be clear, or an allocation could hand out memory beyond the
      // run's regions. With 40 regions, word 0 covers 32 and has no bits beyond, while word 1
      // covers 8 and must have none of 0xffffff00 set. A full word is treated apart because
      // shifting a 32-bit value by 32 is undefined.
      uint32_t regions_here = bin.nregs > w * 32 ? bin.nregs - w * 32 : 0;
      uint32_t beyond = regions_here >= 32 ? 0 : ~0u << regions_here;
      if ((word & beyond) != 0)
        return v_.fail(heap_fault::run_mask_tail, "run %p of bin %u: mask word %u is %#x, %u regions", r, b, w, word,
                       bin.nregs);
      if (word != 0 && lowest_free_word == bin.mask_nelms) lowest_free_word = w;
      set += uint32_t(__builtin_popcount(word));
    }
    // A run with all its regions free fails too: it should have gone back to the arena as free
    // pages instead of staying a run.
    if (run->nfree != set || set >= bin.nregs)
      return v_.fail(heap_fault::run_free_count, "run %p of bin %u: free count %u, %u mask bits set, %u regions", r, b,
                     run->nfree, set, bin.nregs);
    // The hint is a lower bound and may lag behind: if the first free region is in word 2, the
    // values 0, 1 and 2 pass. 3 fails, as a search starting there would miss the region.
    if (run->min_free_elm > lowest_free_word || run->min_free_elm > bin.mask_nelms)
      return v_.fail(heap_fault::run_lowest_free, "run %p of bin %u: lowest-free word %u, first free region in word %u",
                     r, b, run->min_free_elm, lowest_free_word);
    return true;
  }

  bool counters() {
    const arena_t* a = arena_;
    const void* at = a;
    const arena_stats_t& s = a->stats;
    // The walk has found each free run outside the spare in the tree. Equal counts now prove the
    // converse, that the tree has no entry the walk did not meet. The dirty tree and the bins'
    // trees are settled in the same way below.
    if (avail_count_ != tally_.free_runs)
      return v_.fail(heap_fault::avail_runs, "arena %p: %zu free runs outside the spare, %zu in the free-run tree", at,
                     tally_.free_runs, avail_count_);
    if (dirty_count_ != tally_.dirty_chunks)
      return v_.fail(heap_fault::dirty_chunks, "arena %p: %zu chunks with dirty pages, %zu in the dirty tree", at,
                     tally_.dirty_chunks, dirty_count_);
    for (unsigned b = 0; b < nbins; b++) {
      if (bin_tree_count_[b] != tally_.bin_tree_runs[b])
        return v_.fail(heap_fault::bin_runs, "arena %p bin %u: %zu non-full runs besides the current one, %zu in the tree",
                       at, b, tally_.bin_tree_runs[b], bin_tree_count_[b]);
      const malloc_bin_stats_t& bs = a->bins[b].stats;
      // maxruns is a high mark, so it may exceed the present number but never fall below it.
      if (bs.curruns != tally_.bin_runs[b] || bs.maxruns < bs.curruns)
        return v_.fail(heap_fault::stats_runs, "arena %p bin %u: %zu current runs (at most %zu), %zu found", at, b,
                       bs.curruns, bs.maxruns, tally_.bin_runs[b]);
    }
    if (a->dirty_npages != tally_.dirty)
      return v_.fail(heap_fault::dirty_count, "arena %p: counts %zu dirty pages, its chunks have %zu", at,
                     a->dirty_npages, tally_.dirty);
    // The allocation and release counts are running totals, so only their difference can be
    // compared with the regions found in use. The large runs are compared likewise.
    if (s.allocated_small != tally_.small_bytes || s.nmalloc_small - s.ndalloc_small != tally_.small_regions)
      return v_.fail(heap_fault::stats_small, "arena %p: %zu small bytes and %llu regions counted, %zu bytes in %zu regions found",
                     at, s.allocated_small, (unsigned long long)(s.nmalloc_small - s.ndalloc_small),
                     tally_.small_bytes, tally_.small_regions);
    if (s.allocated_large != tally_.large_bytes || s.nmalloc_large - s.ndalloc_large != tally_.large_runs)
      return v_.fail(heap_fault::stats_large, "arena %p: %zu large bytes and %llu runs counted, %zu bytes in %zu runs found",
                     at, s.allocated_large, (unsigned long long)(s.nmalloc_large - s.ndalloc_large),
                     tally_.large_bytes, tally_.large_runs);
    // Pages released clean keep counting as committed after their chunk,
    // retired as the spare, has gone back: the figure may run above the map.
    if (s.committed < tally_.committed)
      return v_.fail(heap_fault::stats_committed, "arena %p: %zu pages counted committed, the map has %zu", at,
                     s.committed, tally_.committed);
    return true;
  }

  verdict_t& v_;
  const registry_view_t& reg_;
  const arena_t* arena_;
  size_t index_;
  // Element counts that trees() stores and counters() later compares with the tallies.
  size_t avail_count_ = 0, dirty_count_ = 0;
  size_t bin_tree_count_[nbins] = {};
  arena_tally_t tally_;
};

// Expects the caller to hold the locks of all arenas in the list and of the shared state. The
// registry check leads because the others look chunks up in the view it fills; the first broken
// rule ends everything, since later checks build on the earlier ones.
heap_fault check_locked(heap_arenas_t arenas) {
  verdict_t v;
  registry_view_t reg;
  if (!check_registry(v, arenas, &reg) || !check_huge(v, reg) || !check_chunk_cache(v, reg) || !check_metadata(v))
    return v.fault();
  for (size_t i = 0; i < arenas.count; i++) {
    // An empty place in the list is skipped but keeps its number, because the index handed on must
    // be the one the registry uses for the arena.
    if (arenas.list[i] == nullptr) continue;
    arena_check_t check(v, reg, arenas.list[i], i);
    if (!check.run()) return v.fault();
  }
  return heap_fault::none;
}

}  // namespace

const char* heap_fault_name(heap_fault fault) { return kFaultNames[size_t(fault)]; }

// The guarded sampler's records after the arenas', under its own lock
// alone: it is never held while an arena lock is taken.
heap_fault check_heap(heap_arenas_t arenas) {
  // Taken together, so that no thread can change a record between the walk of one arena and the
  // next.
  allocator_lock_all(arenas.list, arenas.count);
  heap_fault fault = check_locked(arenas);
  allocator_unlock_all(arenas.list, arenas.count);
  char message[200];
  // The slots are checked only if the arenas passed, so an earlier fault is not replaced. A null
  // result means the slot records agree; otherwise it is the text describing the broken one.
  const char* slots = fault == heap_fault::none ? quenda::guarded::CheckSlots(message, sizeof message) : nullptr;
  if (slots != nullptr) {
    verdict_t v;
    // Goes through a verdict of its own to be printed in the same form as the other faults. The
    // text is passed as an argument, not as the format, so a percent sign in it is printed as it
    // stands.
    v.fail(heap_fault::guarded_slots, "%s", slots);
    fault = v.fault();
  }
  return fault;
}

// Before the allocator is set up there are no arenas and no registry, and
// nothing to check.
extern "C" int qnd_check_heap(void) { return int(check_heap(process_arenas())); }
