// Arena chunks, page runs and large allocations: the page map after each
// operation, lowest best fit, merging, the spare chunk, statistics, and the
// release path's checks; the arena lock taken through its word or by the
// call.
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "memory/tests/CoreFixture.h"
#include "testsupport/ChildProcess.h"

using namespace memory_test;

namespace {

using Arena = CoreTest;

// Counts the entries of the tree, one for each free run the arena can cut from. The run of a spare
// chunk is not among them.
size_t AvailCount(arena_t* arena) {
  size_t n = 0;
  arena->avail_runs.for_each([&](arena_chunk_map_t*) { n++; });
  return n;
}

// The signal alone would also match a stray access; the fault address of 0 ties the crash to the
// release path's own stop.
void ExpectCrashAtZero(const quenda::testing::ChildResult& r) {
  EXPECT_TRUE(r.signaled);
  EXPECT_EQ(r.signal, SIGSEGV);
  EXPECT_TRUE(r.faulted);
  EXPECT_EQ(r.faultAddress, 0u);
}

TEST_F(Arena, FreshChunkIsOneFreeRunAndCommitsOnlyWhatIsCut) {
  // 2049 bytes are granted as one whole page, as the size in map[1] shows.
  void* p = malloc_large(arena, 2049, zero_fill::no);
  ASSERT_NE(p, nullptr);
  arena_chunk_t* chunk = chunk_of<arena_chunk_t>(p);
  // Page 0 of a chunk holds its header, so the first run starts at page 1 and a chunk has 255
  // usable pages.
  EXPECT_EQ(p, Plus(chunk, pagesize));
  EXPECT_EQ(chunk->arena, arena);
  EXPECT_EQ(chunk_registry_get(chunk), chunk);
  EXPECT_EQ(chunk->map[0].bits, 0u);
  // A run's size is a multiple of the page size, which leaves the low bits of the entry free for
  // the flags.
  EXPECT_EQ(chunk->map[1].bits, pagesize | CHUNK_MAP_LARGE | CHUNK_MAP_ALLOCATED);
  // The rest stays one free run of 254 pages, still decommitted and zeroed.
  EXPECT_EQ(chunk->map[2].bits, 254 * pagesize | CHUNK_MAP_DECOMMITTED | CHUNK_MAP_ZEROED);
  // Pages inside a free run carry flags but no size. The size stands in the run's first and last
  // entries, here map[2] and map[255], so that a neighbour on either side can find the run's
  // extent when it merges.
  EXPECT_EQ(chunk->map[100].bits, CHUNK_MAP_DECOMMITTED | CHUNK_MAP_ZEROED);
  EXPECT_EQ(chunk->map[255].bits, 254 * pagesize | CHUNK_MAP_DECOMMITTED | CHUNK_MAP_ZEROED);
  EXPECT_EQ(arena->stats.mapped, chunksize);
  EXPECT_EQ(arena->stats.committed, 2u);  // header page + the run's page
  EXPECT_EQ(arena->stats.allocated_large, pagesize);
  EXPECT_EQ(arena->stats.nmalloc_large, 1u);

  // The first chunk has 254 free pages left, one too few, so this request has to map another
  // chunk.
  void* whole = malloc_large(arena, arena_max_size, zero_fill::no);  // a second chunk's 255 pages
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(page_index(whole), 1u);
  EXPECT_NE(chunk_of<void>(whole), static_cast<void*>(chunk));
  EXPECT_EQ(MapOf(whole).bits, arena_max_size | CHUNK_MAP_LARGE | CHUNK_MAP_ALLOCATED);
  EXPECT_EQ(arena->stats.committed, 2u + 1 + 255);
}

TEST_F(Arena, LowestBestFitSplitsTheLowerOfTwoEqualRuns) {
  // Free runs of 3, 5 and 5 pages, kept apart by allocated pages.
  void* a = malloc_large(arena, 3 * pagesize, zero_fill::no);
  void* g1 = malloc_large(arena, pagesize, zero_fill::no);
  void* b = malloc_large(arena, 5 * pagesize, zero_fill::no);
  void* g2 = malloc_large(arena, pagesize, zero_fill::no);
  void* c = malloc_large(arena, 5 * pagesize, zero_fill::no);
  void* g3 = malloc_large(arena, pagesize, zero_fill::no);
  ASSERT_TRUE(a && g1 && b && g2 && c && g3);
  ASSERT_LT(b, c);
  for (void* p : {a, b, c}) arena_free(p);

  // The 3-page run is too small, and the chunk's tail of 239 pages fits but is larger than needed.
  // The two 5-page runs tie, and the lower address wins.
  void* p = malloc_large(arena, 4 * pagesize, zero_fill::no);
  EXPECT_EQ(p, b);
  arena_chunk_map_t& rest = MapOf(Plus(b, 4 * pagesize));
  EXPECT_EQ(rest.bits & ~pagesize_mask, pagesize);
  EXPECT_FALSE(rest.bits & CHUNK_MAP_ALLOCATED);
  // The page left over must be back in the tree under its own map entry, or it could not be found
  // again.
  EXPECT_EQ(arena->avail_runs.search(&rest), &rest);
}

TEST_F(Arena, ReleasedNeighboursMergeInEitherOrder) {
  // Releasing x first makes y merge with the free run before it; releasing y first makes x merge
  // with the one after it.
  for (bool lowerFirst : {true, false}) {
    SCOPED_TRACE(lowerFirst);
    void* x = malloc_large(arena, 2 * pagesize, zero_fill::no);
    void* y = malloc_large(arena, 3 * pagesize, zero_fill::no);
    void* guard = malloc_large(arena, pagesize, zero_fill::no);
    ASSERT_EQ(y, Plus(x, 2 * pagesize));
    ASSERT_EQ(guard, Plus(y, 3 * pagesize));
    // At this point the tail of the chunk is the one free run. Two runs that failed to merge would
    // raise the count by 2 instead of 1.
    size_t runs = AvailCount(arena);
    arena_free(lowerFirst ? x : y);
    arena_free(lowerFirst ? y : x);

    EXPECT_EQ(MapOf(x).bits & ~pagesize_mask, 5 * pagesize);
    EXPECT_EQ(MapOf(Plus(x, 4 * pagesize)).bits & ~pagesize_mask, 5 * pagesize);
    // Of all the flags only the dirty one may remain: the allocated and large flags have to go
    // with the release.
    EXPECT_EQ(MapOf(x).bits & pagesize_mask, CHUNK_MAP_DIRTY);
    EXPECT_EQ(AvailCount(arena), runs + 1);
    // Besides proving that the merged run is usable, this fills the hole again, so that the second
    // round cuts x, y and guard from the tail as the first did.
    EXPECT_EQ(malloc_large(arena, 5 * pagesize, zero_fill::no), x);
  }
}

TEST_F(Arena, FreeChunkBecomesTheSpareAndIsTakenBackBeforeANewMapping) {
  void* a = malloc_large(arena, arena_max_size, zero_fill::no);
  ASSERT_NE(a, nullptr);
  arena_chunk_t* chunkA = chunk_of<arena_chunk_t>(a);
  arena_free(a);
  EXPECT_EQ(arena->spare, chunkA);
  // The spare's pages are not offered to the ordinary search; the arena has to take the chunk back
  // explicitly.
  EXPECT_TRUE(arena->avail_runs.empty());
  EXPECT_EQ(arena->dirty_npages, 255u);
  EXPECT_EQ(chunkA->dirty_npages, 255u);
  EXPECT_EQ(arena->dirty_chunks.first(), chunkA);
  EXPECT_EQ(chunk_registry_get(chunkA), chunkA);  // the spare stays registered

  size_t maps = CountCalls(KernelCall::kMap);
  void* again = malloc_large(arena, 100 * pagesize, zero_fill::no);
  EXPECT_EQ(again, a);
  EXPECT_EQ(arena->spare, nullptr);
  EXPECT_EQ(CountCalls(KernelCall::kMap), maps);
  // Pages handed out again stop counting as dirty: 255 - 100 = 155.
  EXPECT_EQ(arena->dirty_npages, 155u);

  // A second free chunk replaces the spare, whose dirty pages stop counting.
  void* b = malloc_large(arena, arena_max_size, zero_fill::no);
  // chunkA has 155 pages free, too few for 255, so b lies in a chunk of its own.
  ASSERT_NE(b, nullptr);
  arena_chunk_t* chunkB = chunk_of<arena_chunk_t>(b);
  arena_free(again);
  ASSERT_EQ(arena->spare, chunkA);
  // The 155 pages still dirty and the 100 just released; b's pages are in use and do not count.
  EXPECT_EQ(arena->dirty_npages, 255u);
  size_t committed = arena->stats.committed;
  arena_free(b);
  EXPECT_EQ(arena->spare, chunkB);
  EXPECT_EQ(arena->dirty_npages, 255u);
  EXPECT_EQ(arena->dirty_chunks.first(), chunkB);
  EXPECT_EQ(arena->dirty_chunks.last(), chunkB);
  EXPECT_EQ(arena->stats.mapped, chunksize);
  // The replaced chunk takes its 255 run pages and its header page out of the committed count.
  EXPECT_EQ(arena->stats.committed, committed - 255 - 1);
  EXPECT_EQ(chunk_registry_get(chunkA), nullptr);
  EXPECT_EQ(allocator_state.recycled_bytes, chunksize);
}

TEST_F(Arena, LargeReleaseFillsTheRunAndCountsItsPagesDirty) {
  auto* p = static_cast<unsigned char*>(malloc_large(arena, 3 * pagesize, zero_fill::no));
  // Without an allocated page behind it, the released run would merge with the tail and empty the
  // chunk, which would then become the spare.
  void* guard = malloc_large(arena, pagesize, zero_fill::no);
  ASSERT_TRUE(p && guard);
  // A known pattern first, so that the 0xe5 bytes found later can come from nothing but the
  // release.
  memset(p, 0x11, 3 * pagesize);
  arena_free(p);
  for (size_t i = 0; i < 3 * pagesize; i++) ASSERT_EQ(p[i], 0xe5) << i;
  EXPECT_EQ(arena->dirty_npages, 3u);
  // What remains is the guard's page.
  EXPECT_EQ(arena->stats.allocated_large, pagesize);
  EXPECT_EQ(arena->stats.ndalloc_large, 1u);
}

TEST_F(Arena, ZeroedRunIsZeroWherePagesWereUsed) {
  auto* p = static_cast<unsigned char*>(malloc_large(arena, 2 * pagesize, zero_fill::no));
  void* guard = malloc_large(arena, pagesize, zero_fill::no);
  ASSERT_TRUE(p && guard);
  arena_free(p);  // now 0xe5 and dirty
  auto* z = static_cast<unsigned char*>(malloc_large(arena, 2 * pagesize, zero_fill::yes));
  // The 2-page hole is a tighter fit than the tail. Were the run placed elsewhere, the zero check
  // would read fresh pages and prove nothing.
  ASSERT_EQ(z, p);
  for (size_t i = 0; i < 2 * pagesize; i++) ASSERT_EQ(z[i], 0) << i;
  EXPECT_EQ(arena->dirty_npages, 0u);
  EXPECT_TRUE(arena->dirty_chunks.empty());
}

TEST_F(Arena, SecondReleaseOfALargeRunStopsTheProcess) {
  void* p = malloc_large(arena, 2 * pagesize, zero_fill::no);
  void* guard = malloc_large(arena, pagesize, zero_fill::no);
  ASSERT_TRUE(p && guard);
  // Each case runs in its own child because it is meant to end the process. The parent's p stays
  // allocated, so the later cases also start from a live run.
  auto twice = quenda::testing::RunInChild([&] {
    arena_free(p);
    arena_free(p);
  });
  ExpectCrashAtZero(twice);
  // Page-aligned, but the second page of the run and not its start; the next case is off a page
  // boundary altogether.
  auto inside = quenda::testing::RunInChild([&] { arena_free(Plus(p, pagesize)); });
  ExpectCrashAtZero(inside);
  auto offset = quenda::testing::RunInChild([&] { arena_free(Plus(p, 16)); });
  ExpectCrashAtZero(offset);
}

// The lock's word and the bookkeeping only pthread_mutex_lock and unlock
// keep: all back at rest, so the fork handlers' calls (and a destruction)
// find the mutex as a mutex used only through the calls would be.
void ExpectLockAtRest(pthread_mutex_t& m) {
  EXPECT_EQ(m.__data.__lock, 0);
  EXPECT_EQ(m.__data.__owner, 0);
  EXPECT_EQ(m.__data.__nusers, 0u);
  // A lock and unlock through the calls on top of the word's use: had the two ways left the user
  // count out of step, it would not be 0 again afterwards.
  EXPECT_EQ(pthread_mutex_trylock(&m), 0);
  EXPECT_EQ(pthread_mutex_unlock(&m), 0);
  EXPECT_EQ(m.__data.__nusers, 0u);
}

TEST_F(Arena, LockHeldThroughItsWordWakesAThreadAsleepForIt) {
  pthread_mutex_t& m = arena->lock;
  std::atomic<bool> waiter_done{false};
  std::thread waiter;
  {
    arena_lock_guard hold(arena, arena_lock_when::always);
    // In glibc's lock word 0 is free, 1 is held and 2 is held with possible waiters. With 1 a
    // release need not enter the kernel; with 2 it has to wake a sleeper.
    EXPECT_EQ(m.__data.__lock, 1);
    EXPECT_EQ(m.__data.__nusers, 0u) << "a free lock is taken through its word, not the call";
    waiter = std::thread([&] {
      arena_lock_guard wait(arena, arena_lock_when::always);
      waiter_done = true;
    });
    // The word says that someone waits once the waiter has spun and is
    // about to sleep in the kernel; a moment later it sleeps there.
    while (__atomic_load_n(&m.__data.__lock, __ATOMIC_ACQUIRE) != 2) sched_yield();
    // The word turns 2 shortly before the waiter enters the kernel, so the pause gives it time to
    // be asleep when the lock is released at the end of this block.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(waiter_done);
  }
  // Waits at most 1000 times 10 ms, about ten seconds, so that a lost wake-up fails the test
  // instead of hanging it in join.
  for (int i = 0; i < 1000 && !waiter_done; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!waiter_done) {
    // Joining would block for ever, and destroying a thread object that is still joinable would
    // terminate the whole test program.
    waiter.detach();  // asleep for good
    FAIL() << "the release did not wake the waiter";
  }
  waiter.join();
  ExpectLockAtRest(m);
}

TEST_F(Arena, LockExcludesUnderContentionWhicheverWayItIsTaken) {
  constexpr int kThreads = 4, kRounds = 20000;
  uint32_t shared[2] = {0, 0};  // written apart, so a lost exclusion shows as a difference
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; i++) {
        arena_lock_guard hold(arena, arena_lock_when::always);
        uint32_t v = shared[0];
        shared[1] = v + 1;
        // Keeps the compiler from merging the two stores or holding the values in registers, so
        // there is a real window between them in which a second holder would do damage.
        asm volatile("" ::: "memory");
        shared[0] = shared[1];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(shared[0], uint32_t(kThreads * kRounds));
  ExpectLockAtRest(arena->lock);
}

TEST(ArenaBuilding, FailureIsReportedAndFallsBackToSlotZero) {
  // The child replaces process-wide state and is expected to crash, neither of which may reach the
  // other tests. Exit codes 3 and 4 tell which step failed, and either one fails the signaled
  // check below.
  auto r = quenda::testing::RunInChild([] {
    chunk_source_init();
    arena_t* slots[2] = {};
    allocator_state.arena_slots = slots;
    allocator_state.max_arenas = 2;
    arena_t* first = arena_build(0);
    if (first == nullptr || slots[0] != first || first->magic != ARENA_MAGIC) _exit(3);
    // From here on each attempt to map memory through this hook fails.
    kernel_calls.mmap2 = [](size_t) { return -1L; };
    // Exhaust the metadata area so that the next record needs a new chunk.
    while (meta_alloc(pagesize) != nullptr) {
    }
    // On failure the caller still gets a usable arena, the one in slot 0, while slot 1 stays null.
    if (arena_build(1) != first || slots[1] != nullptr) _exit(4);
    // The same failure, now with the abort option on, must stop the process instead of falling
    // back.
    allocator_state.abort_on_error = true;
    arena_build(1);
  });
  EXPECT_TRUE(r.signaled);
  EXPECT_EQ(r.crashReason, "QND_CRASH()");
  // The message appears twice: once from the call that fell back and once from the call that
  // crashed.
  EXPECT_EQ(quenda::testing::WithoutEmulatorNotice(r.standardError),
            "<jemalloc>: (malloc) Error initializing arena\n"
            "<jemalloc>: (malloc) Error initializing arena\n");
}

}  // namespace
