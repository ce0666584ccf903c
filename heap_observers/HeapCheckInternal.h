// The heap check's rules and its entry for arenas of a caller's own (the
// allocator's tests and fuzz target build arenas outside the process's
// slots).
#pragma once

#include "heap_observers/HeapWalk.h"

// The rules the check proves, one per kind of disagreement; the check names
// the first one broken.
enum class heap_fault : int {
  none = 0,
  arena_magic,         // an arena without its magic
  page_map,            // a page in no run, or a run's map words not those of its kind
  page_flags,          // a free page whose flags cannot occur together
  free_run_ends,       // a free run's first and last words give different sizes
  free_runs_adjacent,  // two free runs side by side, not merged
  dirty_count,         // a chunk's or arena's dirty count against its dirty pages
  tree_link,           // a tree node that is no element of its tree's kind, or a cycle
  tree_order,          // a tree's elements out of order
  tree_colour,         // a red right child, two reds in a row, unequal black heights
  avail_runs,          // the free-run tree is not exactly the free runs outside the spare
  dirty_chunks,        // the dirty tree is not exactly the chunks with dirty pages
  bin_runs,            // a bin's tree is not exactly its non-full runs but the current one
  spare,               // the spare chunk is not one whole free run of its arena
  run_magic,           // a small run without its magic
  run_bin,             // a small run whose bin is none of its arena's, or of the wrong size
  run_free_count,      // a run's free count against its mask's set bits
  run_mask_tail,       // a mask bit set at or beyond the region count
  run_lowest_free,     // a free region below the run's lowest-free hint
  current_run,         // a bin's current run that is no run of that bin
  stats_small,         // small bytes or counts against the regions in use
  stats_large,         // large bytes or counts against the large runs
  stats_runs,          // a bin's current run count against its runs
  stats_committed,     // committed pages below those the map counts committed
  stats_mapped,        // an arena's mapped bytes against its chunks
  huge,                // a huge allocation's record, or the huge statistics
  chunk_cache,         // the recycling cache's trees, ranges or byte count
  registry_missing,    // a chunk in use that the registry does not hold
  registry_stray,      // a registry entry for a chunk that is not in use
  metadata,            // the metadata memory's state
  guarded_slots,       // the guarded sampler's slot records (guarded/Check.cpp)
};

// The rule's name as the check's message gives it ("bin-runs").
const char* heap_fault_name(heap_fault fault);

// The check of qnd_check_heap over the given arenas, the huge allocations,
// the chunk cache and the registry; every registered arena chunk must belong
// to one of the arenas. Takes every lock (allocator_lock_all).
heap_fault check_heap(heap_arenas_t arenas);
