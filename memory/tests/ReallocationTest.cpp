// Aligned allocation and reallocation: which path serves an alignment, how a
// trimmed run looks, every in-place and moving resize with contents kept,
// and the granted size of each kind of allocation.
#include <signal.h>
#include <string.h>

#include "memory/tests/CoreFixture.h"
#include "testsupport/ChildProcess.h"

using namespace memory_test;

namespace {

using Aligned = CoreTest;
using Realloc = CoreTest;

void Pattern(void* p, size_t n) {
  for (size_t i = 0; i < n; i++) static_cast<unsigned char*>(p)[i] = static_cast<unsigned char>(i * 7 + 1);
}
bool HasPattern(const void* p, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (static_cast<const unsigned char*>(p)[i] != static_cast<unsigned char>(i * 7 + 1)) return false;
  }
  return true;
}
bool AllFill(const void* p, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (static_cast<const unsigned char*>(p)[i] != 0xe5) return false;
  }
  return true;
}

TEST_F(Aligned, SmallAndPageAlignmentsUseOrdinaryClasses) {
  struct Case {
    size_t alignment, size, granted;
  } cases[] = {{16, 24, 32}, {8, 5, 8}, {32, 96, 96}, {1024, 3000, 4096}, {4096, 100, 4096}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    void* p = alloc_aligned(arena, c.alignment, c.size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(uintptr_t(p) % c.alignment, 0u);
    EXPECT_EQ(allocated_size(p), c.granted);
  }
  EXPECT_EQ(arena->stats.nmalloc_large, 2u);
}

TEST_F(Aligned, OverSizedRunIsTrimmedAtEitherEnd) {
  // In a fresh chunk the run starts at page 1, off an 8 KiB boundary: the
  // head page goes.
  void* a = alloc_aligned(arena, 8192, 8192);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(page_index(a), 2u);
  EXPECT_EQ(allocated_size(a), 8192u);
  arena_chunk_t* chunk = chunk_of<arena_chunk_t>(a);
  EXPECT_EQ(chunk->map[1].bits, pagesize);  // free, not dirty, committed
  // The next one starts at page 4, on a boundary: the tail page goes.
  void* b = alloc_aligned(arena, 8192, 8192);
  EXPECT_EQ(page_index(b), 4u);
  EXPECT_EQ(MapOf(b).bits, 8192 | CHUNK_MAP_LARGE | CHUNK_MAP_ALLOCATED);
  EXPECT_FALSE(chunk->map[6].bits & CHUNK_MAP_ALLOCATED);
  EXPECT_EQ(arena->dirty_npages, 0u);  // trimmed pieces were never written
  EXPECT_EQ(arena->stats.allocated_large, 2 * 8192u);
  EXPECT_EQ(arena->stats.nmalloc_large, 2u);

  // Both ends: 16 KiB at a 16 KiB alignment from a run starting at page 7.
  void* c = alloc_aligned(arena, 16384, 16384);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(uintptr_t(c) % 16384, 0u);
  EXPECT_EQ(allocated_size(c), 16384u);
  arena_free(c);
  arena_free(b);
  arena_free(a);
}

TEST_F(Aligned, ChunkAlignmentGivesAHugeAllocationWithASmallRecordedSize) {
  void* p = alloc_aligned(arena, chunksize, 8192);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(chunk_offset(p), 0u);
  EXPECT_EQ(allocated_size(p), 8192u);
  EXPECT_EQ(allocator_state.huge_stats.mapped, chunksize);
  void* q = alloc_aligned(arena, 4 * chunksize, chunksize + 1);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(uintptr_t(q) % (4 * chunksize), 0u);
  EXPECT_EQ(allocated_size(q), chunksize + pagesize);
  EXPECT_EQ(alloc_aligned(arena, 0x80000000u, 0x80000001u), nullptr);  // rounding wraps
}

TEST_F(Realloc, SmallResizesStayWithinTheirClassAndMoveOtherwise) {
  void* p = malloc_small(arena, 100, zero_fill::no);  // class 112
  Pattern(p, 112);
  EXPECT_EQ(realloc_core(arena, p, 110), p);
  EXPECT_TRUE(HasPattern(p, 110));
  EXPECT_TRUE(AllFill(static_cast<char*>(p) + 110, 2));

  // 90 rounds to 96, not 112: it moves, keeping the first 90 bytes.
  Pattern(p, 112);
  void* q = realloc_core(arena, p, 90);
  ASSERT_NE(q, nullptr);
  EXPECT_NE(q, p);
  EXPECT_EQ(allocated_size(q), 96u);
  EXPECT_TRUE(HasPattern(q, 90));
  EXPECT_TRUE(AllFill(p, 112));  // the old region was released

  Pattern(q, 96);
  void* r = realloc_core(arena, q, 200);
  EXPECT_EQ(allocated_size(r), 208u);
  EXPECT_TRUE(HasPattern(r, 96));

  struct Case {
    size_t from, to;
    bool stays;
  } cases[] = {{5, 7, true},    {5, 3, false},     {3, 4, true},     {600, 1000, true},
               {1000, 1025, false}, {2048, 1500, true}, {2048, 2049, false}, {16, 9, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    void* a = malloc_small(arena, c.from, zero_fill::no);
    Pattern(a, c.from);
    void* b = realloc_core(arena, a, c.to);
    EXPECT_EQ(b == a, c.stays) << c.to;
    EXPECT_TRUE(HasPattern(b, std::min(c.from, c.to)));
  }
}

TEST_F(Realloc, LargeRunsGrowIntoAFreeNeighbourAndShrinkInPlace) {
  void* p = malloc_large(arena, 8192, zero_fill::no);
  void* q = malloc_large(arena, 8192, zero_fill::no);
  void* guard = malloc_large(arena, 4096, zero_fill::no);
  ASSERT_TRUE(p && q && guard);
  Pattern(q, 8192);
  // The page after q is allocated: growing moves it.
  void* moved = realloc_core(arena, q, 12288);
  ASSERT_NE(moved, q);
  EXPECT_TRUE(HasPattern(moved, 8192));
  // Now the pages after p are free: p grows in place.
  Pattern(p, 8192);
  EXPECT_EQ(realloc_core(arena, p, 12288), p);
  EXPECT_EQ(allocated_size(p), 12288u);
  EXPECT_TRUE(HasPattern(p, 8192));
  EXPECT_EQ(MapOf(static_cast<char*>(p) + 8192).bits, CHUNK_MAP_LARGE | CHUNK_MAP_ALLOCATED);
  // Same page count: in place with the tail filled.
  Pattern(p, 12288);
  EXPECT_EQ(realloc_core(arena, p, 10000), p);
  EXPECT_TRUE(HasPattern(p, 10000));
  EXPECT_TRUE(AllFill(static_cast<char*>(p) + 10000, 12288 - 10000));
  // Shrinking frees the tail pages as dirty.
  size_t dirty = arena->dirty_npages;
  size_t allocated = arena->stats.allocated_large;
  EXPECT_EQ(realloc_core(arena, p, 3000), p);
  EXPECT_EQ(allocated_size(p), 4096u);
  EXPECT_TRUE(HasPattern(p, 3000));
  EXPECT_EQ(arena->dirty_npages, dirty + 2);
  EXPECT_EQ(arena->stats.allocated_large, allocated - 8192);
  // A large allocation resized to a huge size always moves.
  void* h = realloc_core(arena, p, 2 * chunksize);
  EXPECT_EQ(chunk_offset(h), 0u);
  EXPECT_TRUE(HasPattern(h, 3000));
}

TEST_F(Realloc, HugeAllocationsKeepTheirChunksWhenTheCountDoesNotChange) {
  void* p = huge_alloc(3 * chunksize, chunksize, zero_fill::no);
  ASSERT_NE(p, nullptr);
  Pattern(p, 4096);
  size_t half = chunksize / 2;
  EXPECT_EQ(realloc_core(arena, p, 2 * chunksize + half), p);
  EXPECT_EQ(allocated_size(p), 3 * chunksize);  // shrinking keeps the record
  EXPECT_TRUE(AllFill(static_cast<char*>(p) + 2 * chunksize + half, half));

  void* q = huge_alloc(2 * chunksize + half, chunksize, zero_fill::no);
  size_t allocated = allocator_state.huge_stats.allocated;
  size_t grown = 2 * chunksize + 9 * chunksize / 10;
  EXPECT_EQ(realloc_core(arena, q, grown), q);
  EXPECT_EQ(allocated_size(q), page_ceiling(grown));
  EXPECT_EQ(allocator_state.huge_stats.allocated,
            allocated + page_ceiling(grown) - (2 * chunksize + half));

  void* r = realloc_core(arena, p, 5 * chunksize);
  EXPECT_NE(r, p);
  EXPECT_TRUE(HasPattern(r, 4096));
  void* s = realloc_core(arena, r, 5000);  // back into the arena
  EXPECT_NE(chunk_offset(s), 0u);
  EXPECT_TRUE(HasPattern(s, 4096));

  // Chunk-aligned with a small record: stays only for the same page count.
  void* t = alloc_aligned(arena, chunksize, 8192);
  EXPECT_EQ(realloc_core(arena, t, 8000), t);
  void* u = realloc_core(arena, t, 12288);
  EXPECT_NE(u, t);
  EXPECT_NE(chunk_offset(u), 0u);
}

TEST_F(Realloc, SizeOfAnAddressInsideALargeRunStopsTheProcess) {
  char* p = static_cast<char*>(malloc_large(arena, 3 * pagesize, zero_fill::no));
  ASSERT_NE(p, nullptr);
  auto r = quenda::testing::RunInChild([&] { allocated_size(p + pagesize); });
  EXPECT_TRUE(r.signaled);
  EXPECT_EQ(r.signal, SIGSEGV);
  EXPECT_EQ(r.faultAddress, 0u);
}

}  // namespace
