// The heap check against a heap of known shape on an arena of the test's own:
// it passes there; each record broken on its own (a mask bit, a free count,
// a tree node unlinked or recoloured, a page marked dirty behind the counts,
// a statistic skewed, a registry entry dropped or added) makes it name that
// rule in its message, and mending the record makes it pass again.
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "heap_observers/HeapCheckInternal.h"
#include "memory/tests/CoreFixture.h"

namespace {

using memory_test::CoreTest;

// Shared by the test body and CaptureMessage, which is installed as a plain function pointer and
// so has no fixture to write to. The string is built on first use and keeps its text until someone
// clears it.
std::string& Messages() {
  static std::string text;
  return text;
}
// A message arrives in four pieces. They are joined and appended, so several messages without a
// clear in between would run together and fail the one-line expectation.
void CaptureMessage(const char* a, const char* b, const char* c, const char* d) {
  Messages() += std::string(a) + b + c + d;
}

// A heap with one of everything the check looks at: in the 16-byte bin a
// current run with one free region below a run that is in the bin's tree;
// three large runs of three pages, the middle one released dirty; the tail
// of the chunk free and fresh; a live huge allocation and a cached range.
class HeapCheck : public CoreTest {
 protected:
  // The order of the steps shapes the heap: each pointer kept here is taken at the moment when the
  // run or chunk it names is in the state that the table relies on.
  void SetUp() override {
    CoreTest::SetUp();
    bin = &arena->bins[size_to_bin(16)];
    // Ten more than one run holds, so that a second run has to be started. With 253 regions to a
    // run, for example, 263 allocations fill the first and put 10 in the second, which is then the
    // current run.
    for (uint32_t i = 0; i < bin->nregs + 10; i++) small.push_back(malloc_small(arena, 16, zero_fill::no));
    high = bin->runcur;
    // Gives the full first run one free region. The bin then makes this lower run current again
    // and moves the other into its tree, which the assertion on the addresses confirms.
    arena_free(small[0]);
    low = bin->runcur;
    ASSERT_LT(low, high);
    for (void*& p : large) p = malloc_large(arena, 3 * pagesize, zero_fill::no);
    // Its neighbours on both sides stay allocated, so the released run cannot merge with the free
    // tail and remains a free run of three pages starting at large[1].
    arena_free(large[1]);
    chunk = chunk_of<arena_chunk_t>(large[0]);
    huge = huge_alloc(2 * chunksize, chunksize, zero_fill::no);
    cached = huge_alloc(chunksize, chunksize, zero_fill::no);
    // The released chunk goes to the chunk cache rather than back to the system, as the assertion
    // below confirms through chunks_ad.
    huge_free(cached);
    ASSERT_TRUE(huge != nullptr && !allocator_state.chunks_ad.empty());
    saved_message_ = _malloc_message;
    // Installed last, so that only what is reported after the heap is built gets captured.
    _malloc_message = CaptureMessage;
  }
  // The handler is put back before the base fixture takes its arena down, so anything reported
  // from there on goes to the usual place.
  void TearDown() override {
    _malloc_message = saved_message_;
    CoreTest::TearDown();
  }

  // The map element of a run's first page is also its node in the bin's tree or the free-run tree,
  // so the table unlinks and relinks runs through it.
  arena_chunk_map_t& Map(void* p) { return *map_element_of(p); }

  arena_bin_t* bin = nullptr;
  std::vector<void*> small;
  arena_run_t* low = nullptr;   // current run, one region free
  arena_run_t* high = nullptr;  // in the bin's tree
  void* large[3] = {};
  arena_chunk_t* chunk = nullptr;
  void* huge = nullptr;
  // Already released by SetUp and used only as an address: a chunk that belongs to no arena and
  // should have no registry entry.
  void* cached = nullptr;
  // Carries the bin's real tree root from the breaking step to the mending one.
  arena_chunk_map_t* savedRoot = nullptr;

 private:
  malloc_message_t saved_message_ = nullptr;
};

// One row of the table. mend has to undo breakIt exactly, because all rows run in turn on the same
// heap and a leftover would make the later rows fail.
struct Corruption {
  const char* what;
  heap_fault expected;
  std::function<void()> breakIt;
  std::function<void()> mend;
};

// Flips `bits` in `word` (breaking and mending alike).
void Flip(size_t& word, size_t bits) { word ^= bits; }

// Each row breaks one record, expects the check to name the matching rule, then mends it and
// expects a pass. Where a row flips bits with exclusive or, the same operation serves both ways:
// flipping bit 1 of low's first mask word makes an allocated region look free, so the mask shows
// two free regions against a count of one, and flipping it again restores the word.
TEST_F(HeapCheck, EachBrokenRecordIsNamedAndMendingItPassesAgain) {
  std::vector<Corruption> table = {
      {"a mask bit of an allocated region set", heap_fault::run_free_count,
       [this] { low->regs_mask[0] ^= 2; }, [this] { low->regs_mask[0] ^= 2; }},
      {"a free count one short", heap_fault::run_free_count, [this] { high->nfree--; },
       [this] { high->nfree++; }},
      {"a mask bit beyond the last region", heap_fault::run_mask_tail,
       [this] { low->regs_mask[bin->mask_nelms - 1] ^= 0x80000000u; },
       [this] { low->regs_mask[bin->mask_nelms - 1] ^= 0x80000000u; }},
      {"the lowest-free hint above the first free region", heap_fault::run_lowest_free,
       [this] { low->min_free_elm = 1; }, [this] { low->min_free_elm = 0; }},
      {"a run's magic", heap_fault::run_magic, [this] { high->magic = 0; },
       [this] { high->magic = ARENA_RUN_MAGIC; }},
      {"a non-full run unlinked from its bin's tree", heap_fault::bin_runs,
       [this] { bin->runs.remove(&Map(high)); },
       [this] { bin->runs.insert(&Map(high)); }},
      {"a free run unlinked from the free-run tree", heap_fault::avail_runs,
       [this] { arena->avail_runs.remove(&Map(large[1])); },
       [this] { arena->avail_runs.insert(&Map(large[1])); }},
      {"a dirty chunk unlinked from the dirty tree", heap_fault::dirty_chunks,
       [this] { arena->dirty_chunks.remove(chunk); },
       [this] { arena->dirty_chunks.insert(chunk); }},
      {"the free-run tree's root turned red", heap_fault::tree_colour,
       [this] { arena->avail_runs.root->link.right_red ^= 1; },
       [this] { arena->avail_runs.root->link.right_red ^= 1; }},
      {"a bin's tree rooted outside every chunk", heap_fault::tree_link,
       [this] {
         // Must be saved before the next line overwrites it, since the tree can be reached only
         // through its root.
         savedRoot = bin->runs.root;
         bin->runs.root = static_cast<arena_chunk_map_t*>(cached);
       },
       [this] { bin->runs.root = savedRoot; }},
      {"a fresh page marked dirty and not counted", heap_fault::dirty_count,
       [this] { Flip(chunk->map[chunk_npages - 1].bits, CHUNK_MAP_DIRTY | CHUNK_MAP_ZEROED | CHUNK_MAP_DECOMMITTED); },
       [this] { Flip(chunk->map[chunk_npages - 1].bits, CHUNK_MAP_DIRTY | CHUNK_MAP_ZEROED | CHUNK_MAP_DECOMMITTED); }},
      {"a free page both decommitted and purged", heap_fault::page_flags,
       [this] { Flip(chunk->map[chunk_npages - 2].bits, CHUNK_MAP_MADVISED); },
       [this] { Flip(chunk->map[chunk_npages - 2].bits, CHUNK_MAP_MADVISED); }},
      {"a free run's last page giving another size", heap_fault::free_run_ends,
       [this] { Flip(chunk->map[chunk_npages - 1].bits, pagesize); },
       [this] { Flip(chunk->map[chunk_npages - 1].bits, pagesize); }},
      {"a large run's second page cleared", heap_fault::page_map,
       [this] { Flip(map_element_of(static_cast<char*>(large[0]) + pagesize)->bits, 3); },
       [this] { Flip(map_element_of(static_cast<char*>(large[0]) + pagesize)->bits, 3); }},
      {"a bin's current run pointing at a large run", heap_fault::current_run,
       [this] { bin->runcur = static_cast<arena_run_t*>(large[0]); },
       [this] { bin->runcur = low; }},
      {"the spare set to a chunk in use", heap_fault::spare, [this] { arena->spare = chunk; },
       [this] { arena->spare = nullptr; }},
      {"the arena's magic", heap_fault::arena_magic, [this] { arena->magic ^= 1; },
       [this] { arena->magic ^= 1; }},
      {"allocated small bytes skewed", heap_fault::stats_small,
       [this] { arena->stats.allocated_small += 16; },
       [this] { arena->stats.allocated_small -= 16; }},
      {"allocated large bytes skewed", heap_fault::stats_large,
       [this] { arena->stats.allocated_large -= pagesize; },
       [this] { arena->stats.allocated_large += pagesize; }},
      {"a bin's current run count skewed", heap_fault::stats_runs, [this] { bin->stats.curruns++; },
       [this] { bin->stats.curruns--; }},
      {"committed pages below the map's", heap_fault::stats_committed,
       [this] { arena->stats.committed -= 10; }, [this] { arena->stats.committed += 10; }},
      {"mapped bytes a chunk short", heap_fault::stats_mapped,
       [this] { arena->stats.mapped -= chunksize; }, [this] { arena->stats.mapped += chunksize; }},
      {"the huge statistics skewed", heap_fault::huge,
       [this] { allocator_state.huge_stats.allocated += pagesize; },
       [this] { allocator_state.huge_stats.allocated -= pagesize; }},
      {"recycled bytes skewed", heap_fault::chunk_cache, [] { allocator_state.recycled_bytes += chunksize; },
       [] { allocator_state.recycled_bytes -= chunksize; }},
      {"an arena chunk's registry entry dropped", heap_fault::registry_missing,
       [this] { chunk_registry_set(chunk, nullptr); }, [this] { chunk_registry_set(chunk, chunk); }},
      {"a huge allocation's registry entry dropped", heap_fault::registry_missing,
       [this] { chunk_registry_set(huge, nullptr); }, [this] { chunk_registry_set(huge, huge); }},
      {"a cached chunk registered", heap_fault::registry_stray,
       [this] { chunk_registry_set(cached, cached); }, [this] { chunk_registry_set(cached, nullptr); }},
      {"the metadata's committed bytes above its mapped bytes", heap_fault::metadata,
       [] { allocator_state.meta_committed += allocator_state.meta_mapped + 1; },
       [] { allocator_state.meta_committed -= allocator_state.meta_mapped + 1; }},
  };

  arena_t* arenas[] = {arena};
  // The untouched heap has to pass in silence first; otherwise a failure further down could not be
  // put down to the row's own damage.
  ASSERT_EQ(check_heap({arenas, 1}), heap_fault::none);
  ASSERT_EQ(Messages(), "");
  // That case flips bit 31 of the last mask word. With 253 regions, 253 % 32 is 29, so bits 0 to
  // 28 are in use and bit 31 is spare; with a multiple of 32 it would stand for a real region and
  // break a different rule.
  ASSERT_NE(bin->nregs % 32, 0u) << "the mask-tail case needs a last mask word with room to spare";
  for (const Corruption& c : table) {
    SCOPED_TRACE(c.what);
    Messages().clear();
    c.breakIt();
    EXPECT_EQ(check_heap({arenas, 1}), c.expected);
    std::string expected = std::string("<jemalloc>: (malloc) heap check failed: ") + heap_fault_name(c.expected) + ": ";
    // Only the start is compared, up to the rule's name and colon, as the details after it vary
    // with the heap.
    EXPECT_EQ(Messages().compare(0, expected.size(), expected), 0) << Messages();
    // The first newline must also be the last character. An empty message would slip through,
    // since npos equals 0 - 1 in size_t, but the prefix comparison above has already failed by
    // then.
    EXPECT_EQ(Messages().find('\n'), Messages().size() - 1) << "one line: " << Messages();
    c.mend();
    // Drops the expected report, so that a failure after mending prints only its own message.
    Messages().clear();
    EXPECT_EQ(check_heap({arenas, 1}), heap_fault::none) << Messages();
  }
}

}  // namespace
