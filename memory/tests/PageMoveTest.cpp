// Moving a huge allocation by its pages: the contents survive every kind of
// move, the records and the chunk cache end as a copy leaves them, and the
// kernel's refusals fall back to copying what it will not move.
#include <errno.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "memory/Stats.h"
#include "memory/tests/CoreFixture.h"

using namespace memory_test;

namespace {

// Bytes the kernel was asked to move, and the calls made for it.
size_t sMoved = 0;
size_t sMoveCalls = 0;

int CountMove(void* from, size_t size, void* to) {
  sMoveCalls++;
  int refused = RealKernel().move_pages(from, size, to);
  if (refused == 0) sMoved += size;
  return refused;
}
int RefuseMove(void*, size_t, void*) { return EINVAL; }
// A kernel that moves only pieces within one mapping, seen as at most four
// pages here.
int MoveSmallPiecesOnly(void* from, size_t size, void* to) {
  return size > 4 * pagesize ? EFAULT : CountMove(from, size, to);
}
int RefillTaken(void*, size_t) { return EEXIST; }

unsigned char PatternByte(size_t i) { return static_cast<unsigned char>(i * 7 + i / 4093 + 1); }
void Pattern(void* p, size_t from, size_t to) {
  for (size_t i = from; i < to; i++) static_cast<unsigned char*>(p)[i] = PatternByte(i);
}
bool HasPattern(const void* p, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (static_cast<const unsigned char*>(p)[i] != PatternByte(i)) return false;
  }
  return true;
}

class PageMove : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    kernel_calls.move_pages = CountMove;
    sMoved = sMoveCalls = 0;
    // jemalloc_stats reads the arenas from the slots.
    slots_[0] = arena;
    allocator_state.arena_slots = slots_;
    allocator_state.max_arenas = 1;
  }

  // What a snapshot of the records compares: the statistics record, the
  // huge records and the chunk cache's ranges by size.
  struct Records {
    jemalloc_stats_record stats;
    huge_stats_t huge;
    size_t recycled;
    std::vector<size_t> cached;
    void ExpectEqual(const Records& o) const {
      EXPECT_EQ(memcmp(&stats, &o.stats, sizeof stats), 0);
      EXPECT_EQ(huge.nmalloc, o.huge.nmalloc);
      EXPECT_EQ(huge.ndalloc, o.huge.ndalloc);
      EXPECT_EQ(huge.allocated, o.huge.allocated);
      EXPECT_EQ(huge.mapped, o.huge.mapped);
      EXPECT_EQ(recycled, o.recycled);
      EXPECT_EQ(cached, o.cached);
    }
  };
  Records Snapshot() {
    Records r;
    memset(&r.stats, 0, sizeof r.stats);
    jemalloc_stats(&r.stats);
    r.huge = allocator_state.huge_stats;
    r.recycled = allocator_state.recycled_bytes;
    allocator_state.chunks_ad.for_each([&](extent_node_t* n) { r.cached.push_back(n->size); });
    std::sort(r.cached.begin(), r.cached.end());
    return r;
  }

  // A buffer grown by appends of `step` bytes, its capacity raised by an
  // eighth whenever it is full, to `limit` bytes, then shrunk through every
  // kind back to a small region; the contents are checked after each move.
  // The records are taken while the grown buffer is live, and at the end.
  std::vector<Records> GrowAndShrink(size_t step, size_t limit) {
    std::vector<Records> seen;
    size_t used = 0, capacity = 0;
    void* p = nullptr;
    while (used + step <= limit) {
      if (used + step > capacity) {
        capacity = used + step + ((used + step) >> 3);
        p = p ? realloc_core(arena, p, capacity) : malloc_small(arena, capacity, zero_fill::no);
        EXPECT_NE(p, nullptr);
        if (p == nullptr || !HasPattern(p, used)) return seen;
      }
      Pattern(p, used, used + step);
      used += step;
    }
    seen.push_back(Snapshot());
    for (size_t size : {3 * chunksize + 5, 2 * chunksize, size_t(600000), size_t(5000), size_t(50)}) {
      SCOPED_TRACE(size);
      size_t kept = std::min(size, used);
      p = realloc_core(arena, p, size);
      EXPECT_TRUE(HasPattern(p, kept));
      used = kept;
    }
    dealloc(p);
    seen.push_back(Snapshot());
    return seen;
  }

 private:
  arena_t* slots_[1] = {};
};

TEST_F(PageMove, ContentsSurviveEveryKindOfMoveAndHugeOnesMoveByPages) {
  // small -> large -> huge -> larger huge, then back down to small.
  GrowAndShrink(1000, 6 * chunksize);
  // Every huge-to-huge move handed the kernel all of the buffer's pages.
  EXPECT_GT(sMoved, 10 * chunksize);
  EXPECT_EQ(sMoved % pagesize, 0u);
}

TEST_F(PageMove, RecordsAndCacheEndAsACopyLeavesThem) {
  std::vector<Records> moved = GrowAndShrink(1000, 6 * chunksize);
  ASSERT_GT(sMoved, 0u);

  SetUp();  // the same sequence on fresh records, with every move refused
  kernel_calls.move_pages = RefuseMove;
  std::vector<Records> copied = GrowAndShrink(1000, 6 * chunksize);
  ASSERT_EQ(moved.size(), 2u);
  ASSERT_EQ(copied.size(), 2u);
  for (size_t i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    moved[i].ExpectEqual(copied[i]);
  }
}

TEST_F(PageMove, WhatTheKernelRefusesIsCopied) {
  struct Case {
    const char* what;
    int (*move)(void*, size_t, void*);
    int (*refill)(void*, size_t);
    size_t moved;         // bytes the kernel moved
    bool sourceRecycled;  // the old range went to the cache
  } cases[] = {
      {"moved whole", CountMove, nullptr, 3 * chunksize, true},
      {"refused: copied", RefuseMove, nullptr, 0, true},
      {"spans mappings: moved in pieces", MoveSmallPiecesOnly, nullptr, 3 * chunksize, true},
      {"source taken meanwhile: abandoned", CountMove, RefillTaken, 3 * chunksize, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    kernel_calls.move_pages = c.move;
    if (c.refill) kernel_calls.map_fixed = c.refill;
    void* p = huge_alloc(3 * chunksize, chunksize, zero_fill::no);
    ASSERT_NE(p, nullptr);
    Pattern(p, 0, 3 * chunksize);

    void* q = realloc_core(arena, p, 5 * chunksize);
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(HasPattern(q, 3 * chunksize));
    EXPECT_EQ(sMoved, c.moved);
    EXPECT_EQ(chunk_registry_get(p), nullptr);
    EXPECT_EQ(allocator_state.huge_stats.allocated, 5 * chunksize);
    EXPECT_EQ(allocator_state.huge_stats.mapped, 5 * chunksize);
    EXPECT_EQ(allocator_state.huge_stats.ndalloc, 1u);
    EXPECT_EQ(allocator_state.recycled_bytes, c.sourceRecycled ? 3 * chunksize : 0);
    if (c.sourceRecycled) {
      // The old range reads as zeros, as a purged one does.
      void* again = recycle_chunk(3 * chunksize, chunksize, zero_fill::no);
      ASSERT_EQ(again, p);
      EXPECT_EQ(static_cast<unsigned char*>(again)[5], 0);
    }
    kernel_calls = RealKernel();
  }
}

}  // namespace
