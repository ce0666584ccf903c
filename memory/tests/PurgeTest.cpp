// Dirty-page purging: the sweep past the limit, one madvise per stretch,
// purging everything on request, and reuse of purged pages.
#include <string.h>

#include "memory/tests/CoreFixture.h"

using namespace memory_test;

namespace {

using Purge = CoreTest;

TEST_F(Purge, PassingTheLimitSweepsDownToHalfOfIt) {
  // 200 dirty pages in one chunk, then 57 in another: 257 > 256.
  void* a = malloc_large(arena, 200 * pagesize, zero_fill::no);
  // Runs start at page 1, so 200 and 55 pages use up the 256-page chunk and b has to come from a
  // second one.
  void* fill1 = malloc_large(arena, 55 * pagesize, zero_fill::no);
  void* b = malloc_large(arena, 57 * pagesize, zero_fill::no);
  // Stays live when b is released, so b's chunk never becomes wholly free.
  void* guard = malloc_large(arena, pagesize, zero_fill::no);
  ASSERT_TRUE(a && fill1 && b && guard);
  ASSERT_NE(chunk_of<void>(a), chunk_of<void>(b));
  arena_free(a);
  EXPECT_EQ(arena->dirty_npages, 200u);
  EXPECT_EQ(arena->stats.nsweep, 0u);
  size_t committed = arena->stats.committed;
  Calls().clear();
  arena_free(b);

  EXPECT_EQ(arena->stats.nsweep, 1u);
  // Half of the 256 limit. The result depends on which chunk lies higher: if a's does, purging its
  // 200 pages leaves 57 and the sweep stops; if b's does, purging 57 leaves 200, still over 128,
  // so a's pages go too and none remain.
  EXPECT_LE(arena->dirty_npages, 128u);
  EXPECT_EQ(arena->stats.nmadvise, CountCalls(KernelCall::kMadvise));
  EXPECT_EQ(arena->stats.purged, 257 - arena->dirty_npages);
  EXPECT_EQ(arena->stats.committed, committed - arena->stats.purged);
  // The higher chunk goes first, and each stretch is one call.
  uintptr_t high = std::max(uintptr_t(a), uintptr_t(b));
  ASSERT_GE(Calls().size(), 1u);
  EXPECT_EQ(Calls()[0].addr, high);
  EXPECT_EQ(Calls()[0].size, (high == uintptr_t(a) ? 200 : 57) * pagesize);
  for (const KernelCall& c : Calls()) {
    // The mask drops the run size kept in the upper bits, so the flags are compared exactly: a
    // purged page is neither dirty nor allocated any more.
    for (size_t off = 0; off < c.size; off += pagesize) {
      EXPECT_EQ(MapOf(reinterpret_cast<void*>(c.addr + off)).bits & pagesize_mask,
                CHUNK_MAP_MADVISED);
    }
  }
}

TEST_F(Purge, AStretchOfDirtyPagesIsOneMadvise) {
  void* head = malloc_large(arena, 9 * pagesize, zero_fill::no);   // pages 1 to 9
  void* run = malloc_large(arena, 11 * pagesize, zero_fill::no);   // pages 10 to 20
  void* guard = malloc_large(arena, pagesize, zero_fill::no);      // page 21
  ASSERT_TRUE(head && run && guard);
  ASSERT_EQ(page_index(run), 10u);
  arena_free(run);
  Calls().clear();
  // Eleven dirty pages are far below the limit, so the release purged nothing by itself. Asking
  // for all goes down to zero instead of stopping at half the limit.
  purge_arena(arena, purge_extent::all);
  ASSERT_EQ(Calls().size(), 1u);
  EXPECT_EQ(Calls()[0].kind, KernelCall::kMadvise);
  EXPECT_EQ(Calls()[0].addr, uintptr_t(run));
  EXPECT_EQ(Calls()[0].size, 11 * pagesize);
  EXPECT_EQ(arena->dirty_npages, 0u);
  EXPECT_EQ(arena->stats.purged, 11u);
  EXPECT_TRUE(arena->dirty_chunks.empty());
}

TEST_F(Purge, FreeDirtyPagesEmptiesEveryArena) {
  arena_t* other = OtherArena();
  ASSERT_NE(other, nullptr);
  // The empty middle slot checks that the walk over the arenas passes over a null entry and still
  // reaches the last one.
  arena_t* slots[3] = {arena, nullptr, other};
  allocator_state.arena_slots = slots;
  allocator_state.max_arenas = 3;
  for (arena_t* a : {arena, other}) {
    void* p = malloc_small(a, 100, zero_fill::no);
    void* q = malloc_large(a, 30 * pagesize, zero_fill::no);
    void* r = malloc_large(a, 40 * pagesize, zero_fill::no);
    ASSERT_TRUE(p && q && r);
    arena_free(q);
    arena_free(p);
  }
  EXPECT_GT(arena->dirty_npages, 0u);
  EXPECT_GT(other->dirty_npages, 0u);
  // The releases stayed under the limit, so no sweep has been counted yet. Between them the two
  // calls may add just one per arena: an arena with nothing dirty is not swept again.
  jemalloc_free_dirty_pages();
  jemalloc_purge_freed_pages();
  for (arena_t* a : {arena, other}) {
    EXPECT_EQ(a->dirty_npages, 0u);
    EXPECT_TRUE(a->dirty_chunks.empty());
    EXPECT_EQ(a->stats.nsweep, 1u);
  }
  // The slots array lives on this test's stack, so the global state must let go of it before the
  // return.
  allocator_state.arena_slots = nullptr;
  allocator_state.max_arenas = 0;
}

TEST_F(Purge, WithALimitOfZeroEveryReleasePurges) {
  allocator_state.max_dirty_pages = 0;
  void* p = malloc_large(arena, 3 * pagesize, zero_fill::no);
  void* guard = malloc_large(arena, pagesize, zero_fill::no);
  ASSERT_TRUE(p && guard);
  arena_free(p);
  EXPECT_EQ(arena->dirty_npages, 0u);
  EXPECT_EQ(arena->stats.nsweep, 1u);
  EXPECT_EQ(arena->stats.purged, 3u);
}

TEST_F(Purge, ARunPurgedByItsOwnReleaseReadsZeros) {
  // One chunk: x, a and b with in-use pages between them. x and b are
  // released first (100 dirty pages); a's release passes a limit of 150 and
  // the sweep, from the top down to 75, purges b and then a, and stops.
  auto* x = static_cast<unsigned char*>(malloc_large(arena, 60 * pagesize, zero_fill::no));
  // The one-page runs keep x, a and b from merging when free, so the sweep meets three separate
  // stretches and can stop between them.
  void* g1 = malloc_large(arena, pagesize, zero_fill::no);
  auto* a = static_cast<unsigned char*>(malloc_large(arena, 100 * pagesize, zero_fill::no));
  void* g2 = malloc_large(arena, pagesize, zero_fill::no);
  void* b = malloc_large(arena, 40 * pagesize, zero_fill::no);
  void* g3 = malloc_large(arena, pagesize, zero_fill::no);
  ASSERT_TRUE(x && g1 && a && g2 && b && g3);
  ASSERT_EQ(chunk_of<void>(x), chunk_of<void>(g3));
  arena_free(x);
  arena_free(b);
  allocator_state.max_dirty_pages = 150;
  memset(a, 0x11, 100 * pagesize);
  // 200 dirty pages exceed 150: purging b leaves 160, purging a leaves 60, which is under 75. The
  // sweep thus purges the very run being released, so its fill and its dirty marks must be
  // complete before the sweep starts.
  arena_free(a);

  EXPECT_EQ(arena->dirty_npages, 60u);
  for (size_t i = 0; i < 100 * pagesize; i++) ASSERT_EQ(a[i], 0) << i;
  // x was never purged, so it still holds the fill written at its release.
  for (size_t i = 0; i < 60 * pagesize; i++) ASSERT_EQ(x[i], 0xe5) << i;
  for (size_t page = 0; page < 100; page++)
    EXPECT_EQ(MapOf(a + page * pagesize).bits & pagesize_mask, CHUNK_MAP_MADVISED) << page;
}

// Reports success but drops nothing, like a kernel whose purged pages do not come back as zeros.
int KeepContents(void*, size_t) { return 0; }

TEST_F(Purge, APurgedPageReusedForAZeroedRequestIsFilled) {
  kernel_calls.madvise_dontneed = KeepContents;  // the pages keep their 0xe5
  auto* p = static_cast<unsigned char*>(malloc_large(arena, 2 * pagesize, zero_fill::no));
  void* guard = malloc_large(arena, pagesize, zero_fill::no);
  ASSERT_TRUE(p && guard);
  arena_free(p);
  purge_arena(arena, purge_extent::all);
  // Proves the stale bytes outlived the purge; otherwise the zeros checked below could have come
  // from the kernel and not from the allocator's own fill.
  ASSERT_EQ(p[0], 0xe5);
  size_t committed = arena->stats.committed;
  auto* z = static_cast<unsigned char*>(malloc_large(arena, 2 * pagesize, zero_fill::yes));
  ASSERT_EQ(z, p);
  for (size_t i = 0; i < 2 * pagesize; i++) ASSERT_EQ(z[i], 0) << i;
  EXPECT_EQ(arena->stats.committed, committed + 2);  // purged pages count again
}

}  // namespace
