// Guarded sampling in a program that runs on the allocator (its own malloc,
// GoogleTest's included, is the allocator under test). Each suite needs a
// process of its own, since sampling once on stays on with its settings:
// CTest runs them one by one (guarded/CMakeLists.txt), and a suite run in a
// process whose sampler has other settings skips itself.
//  - GuardedOn: every allocation sampled (rate 1) into 64 slots, turned on
//    by the engine's call after GoogleTest has set up: every entry point,
//    contents through realloc in and out of slots, exhausted slots;
//  - GuardedThreads: rate 1 into 4 slots, so that guarded and arena blocks
//    mix: threads and fork;
//  - GuardedRate: rate 20 with 4096 slots: the share guarded;
//  - GuardedOff: nothing turned on: no pool, no handler; then turning on.
// Each case leaves the heap consistent, the slot records included.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "failure/Infallible.h"
#include "guarded/GuardedSampling.h"
#include "heap_observers/HeapCheck.h"
#include "memory/Hooks.h"

namespace {

constexpr size_t kPage = 4096;

QndGuardedFigures Figures() {
  QndGuardedFigures f;
  qnd_guarded_figures(&f);
  return f;
}

// Turns sampling on with these settings. A suite that finds it already on
// with others skips (each suite also runs in a process of its own); one
// that cannot turn it on at all fails.
enum class Sampling { kAsAsked, kOtherSettings, kOff };
Sampling TurnSamplingOn(unsigned rate, unsigned slots) {
  if (!qnd_enable_guarded_sampling(rate, slots)) return Sampling::kOff;
  return Figures().rate == rate && Figures().slots == slots ? Sampling::kAsAsked
                                                            : Sampling::kOtherSettings;
}
#define REQUIRE_SAMPLING(rate, slots)                                    \
  switch (TurnSamplingOn(rate, slots)) {                                 \
    case Sampling::kOff:                                                 \
      FAIL() << "guarded sampling did not turn on";                      \
    case Sampling::kOtherSettings:                                       \
      GTEST_SKIP() << "needs a process of its own";                      \
    case Sampling::kAsAsked:                                             \
      break;                                                             \
  }

uintptr_t Address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

void Fill(void* p, size_t n, unsigned char seed) {
  for (size_t i = 0; i < n; i++) static_cast<unsigned char*>(p)[i] = static_cast<unsigned char>(seed + i);
}
bool Holds(const void* p, size_t n, unsigned char seed) {
  for (size_t i = 0; i < n; i++) {
    if (static_cast<const unsigned char*>(p)[i] != static_cast<unsigned char>(seed + i)) return false;
  }
  return true;
}

class GuardedOn : public ::testing::Test {
 protected:
  void SetUp() override {
    // GoogleTest's own records of each case come from guarded slots too
    // and stay.
    REQUIRE_SAMPLING(1, 64);
    ASSERT_LT(Figures().slots_in_use, 48u);
  }
  void TearDown() override { EXPECT_EQ(qnd_check_heap(), 0); }
};

// Every entry point of the family takes a guarded block: its whole size is
// usable, it is aligned as asked, malloc_usable_size gives the size asked
// for, and its release frees the slot. The alignment is the one asked for,
// or for malloc's kind the allocator's own for the size (4, 8 or 16 bytes).
struct EntryPoint {
  const char* name;
  size_t size;
  size_t alignment;
  void* (*allocate)();
  void (*release)(void*);
};

void Free(void* p) { free(p); }
const EntryPoint kEntryPoints[] = {
    {"malloc", 48, 16, [] { return malloc(48); }, Free},
    {"malloc 3", 3, 4, [] { return malloc(3); }, Free},
    {"calloc", 120, 16, [] { return calloc(4, 30); }, Free},
    {"realloc null", 200, 16, [] { return realloc(nullptr, 200); }, Free},
    {"memalign", 100, 64, [] { return memalign(64, 100); }, Free},
    {"posix_memalign", 300, 256, [] {
       void* p = nullptr;
       return posix_memalign(&p, 256, 300) == 0 ? p : nullptr;
     }, Free},
    {"aligned_alloc", 96, 32, [] { return aligned_alloc(32, 96); }, Free},
    {"valloc", 100, kPage, [] { return valloc(100); }, Free},
    {"page", kPage, 16, [] { return malloc(kPage); }, Free},
    {"strdup", 6, 8, [] { return static_cast<void*>(strdup("hello")); }, Free},
    {"strndup", 4, 4, [] { return static_cast<void*>(strndup("hello", 3)); }, Free},
    {"operator new", 40, 16, [] { return operator new(40); }, [](void* p) { operator delete(p); }},
    {"operator new[]", 24, 16, [] { return static_cast<void*>(new char[24]); },
     [](void* p) { delete[] static_cast<char*>(p); }},
    {"qnd_xmalloc", 64, 16, [] { return qnd_xmalloc(64); }, Free},
    {"qnd_xcalloc", 64, 16, [] { return qnd_xcalloc(8, 8); }, Free},
    {"qnd_xrealloc", 70, 16, [] { return qnd_xrealloc(nullptr, 70); }, Free},
    {"qnd_xstrdup", 3, 4, [] { return static_cast<void*>(qnd_xstrdup("ab")); }, Free},
    {"qnd_xmemalign", 50, 128, [] { return qnd_xmemalign(128, 50); }, Free},
    {"qnd_xvalloc", 10, kPage, [] { return qnd_xvalloc(10); }, Free},
};

TEST_F(GuardedOn, EveryEntryPointTakesAGuardedBlock) {
  for (const EntryPoint& e : kEntryPoints) {
    SCOPED_TRACE(e.name);
    uint64_t before = Figures().guarded;
    void* p = e.allocate();
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(guarded_owns(p));
    EXPECT_EQ(Figures().guarded, before + 1);
    EXPECT_EQ(Address(p) % e.alignment, 0u);
    EXPECT_EQ(malloc_usable_size(p), e.size);
    EXPECT_EQ(qnd_malloc_usable_size(p), e.size);
    // Inside one page: at its start or with its end as near the page's end
    // as the alignment allows.
    EXPECT_TRUE(Address(p) % kPage == 0 || (Address(p) + e.size) % kPage + e.alignment > kPage ||
                (Address(p) + e.size) % kPage == 0)
        << std::hex << Address(p);
    Fill(p, e.size, 7);
    EXPECT_TRUE(Holds(p, e.size, 7));
    unsigned inUse = Figures().slots_in_use;
    e.release(p);
    EXPECT_EQ(Figures().slots_in_use, inUse - 1);
  }
}

TEST_F(GuardedOn, LargerRequestsAndAlignmentsGoToTheArenas) {
  void* big = malloc(kPage + 1);
  void* aligned = memalign(2 * kPage, 16);
  EXPECT_FALSE(guarded_owns(big));
  EXPECT_FALSE(guarded_owns(aligned));
  EXPECT_EQ(Address(aligned) % (2 * kPage), 0u);
  free(big);
  free(aligned);
}

TEST_F(GuardedOn, CallocZeroesAReusedSlot) {
  // Dirty every slot, then calloc: the block lands on a dirtied page.
  void* dirty[4];
  for (void*& p : dirty) {
    p = malloc(kPage);
    memset(p, 0xab, kPage);
  }
  for (void* p : dirty) free(p);
  for (size_t size : {1u, 100u, 4096u}) {
    char* p = static_cast<char*>(calloc(1, size));
    ASSERT_TRUE(guarded_owns(p));
    for (size_t i = 0; i < size; i++) ASSERT_EQ(p[i], 0) << size << " at " << i;
    free(p);
  }
}

// realloc keeps the smaller size's bytes whichever way a block moves: slot
// to slot, slot to arena (too large), arena to slot, and into itself.
TEST_F(GuardedOn, ReallocKeepsBytesInAndOutOfSlots) {
  struct Step {
    size_t size;
    bool guarded;
  } steps[] = {{100, true}, {3000, true}, {20000, false}, {50, true}, {4096, true}, {10, true}};
  void* p = malloc(40);
  size_t size = 40;
  Fill(p, size, 1);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.size);
    void* q = realloc(p, step.size);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(guarded_owns(q), step.guarded);
    size_t kept = size < step.size ? size : step.size;
    EXPECT_TRUE(Holds(q, kept, 1));
    Fill(q, step.size, 1);
    p = q;
    size = step.size;
    EXPECT_EQ(qnd_check_heap(), 0);
  }
  free(p);
}

TEST_F(GuardedOn, EverySlotBusyFallsBackToTheArenas) {
  std::vector<void*> held;
  held.reserve(64);
  unsigned inUse = Figures().slots_in_use;
  while (Figures().slots_in_use < 64) {
    held.push_back(malloc(32));
    ASSERT_LT(held.size(), 64u);
  }
  QndGuardedFigures before = Figures();
  void* extra = malloc(32);
  EXPECT_FALSE(guarded_owns(extra));
  EXPECT_EQ(Figures().slots_busy, before.slots_busy + 1);
  EXPECT_EQ(Figures().guarded, before.guarded);
  EXPECT_EQ(malloc_usable_size(extra), 32u);
  free(extra);
  for (void* p : held) free(p);
  EXPECT_EQ(Figures().slots_in_use, inUse);
}

// A released block's page stays inaccessible until its slot is reused, and
// reuse takes the slot released longest ago.
TEST_F(GuardedOn, ReleasedSlotsAreReusedOldestFirst) {
  // Use up the slots never used, holding them.
  std::vector<void*> held;
  held.reserve(64);
  while (Figures().slots_in_use < 64) {
    held.push_back(malloc(16));
    ASSERT_LT(held.size(), 64u);
  }
  for (size_t i = 0; i < 4; i++) free(held[held.size() - 1 - i]);
  held.resize(held.size() - 4);
  // Four slots free, all released before: taken oldest release first.
  void* first[4];
  for (void*& p : first) p = malloc(64);
  uintptr_t pages[4];
  for (int i = 0; i < 4; i++) pages[i] = Address(first[i]) & ~(kPage - 1);
  for (int i : {2, 0, 3, 1}) free(first[i]);
  for (int i : {2, 0, 3, 1}) {
    void* p = malloc(64);
    EXPECT_EQ(Address(p) & ~(kPage - 1), pages[i]);
    first[i] = p;
  }
  for (void* p : first) free(p);
  for (void* p : held) free(p);
}

// Eight threads churning guarded and arena blocks, a fork in the middle: no
// block loses a byte, the child can allocate and release at once, and the
// heap is consistent in both.
struct Churn {
  unsigned seed;
  bool failed;
};

void* ChurnThread(void* arg) {
  auto* c = static_cast<Churn*>(arg);
  void* live[16] = {};
  size_t sizes[16] = {};
  unsigned r = c->seed;
  for (int i = 0; i < 3000 && !c->failed; i++) {
    r = r * 1103515245u + 12345u;
    unsigned k = (r >> 8) % 16;
    if (live[k] != nullptr) {
      if (!Holds(live[k], sizes[k], static_cast<unsigned char>(k + c->seed))) c->failed = true;
      free(live[k]);
    }
    sizes[k] = 1 + (r >> 12) % 5000;
    live[k] = (r & 1) ? malloc(sizes[k]) : realloc(nullptr, sizes[k]);
    Fill(live[k], sizes[k], static_cast<unsigned char>(k + c->seed));
  }
  for (int k = 0; k < 16; k++) {
    if (live[k] != nullptr && !Holds(live[k], sizes[k], static_cast<unsigned char>(k + c->seed))) {
      c->failed = true;
    }
    free(live[k]);
  }
  return nullptr;
}

TEST(GuardedThreads, ChurnAndForkInTheMiddle) {
  REQUIRE_SAMPLING(1, 4);
  Churn churns[8];
  pthread_t threads[8];
  for (unsigned i = 0; i < 8; i++) {
    churns[i] = {i * 7919u + 1, false};
    ASSERT_EQ(pthread_create(&threads[i], nullptr, ChurnThread, &churns[i]), 0);
  }
  usleep(20000);
  pid_t child = fork();
  if (child == 0) {
    // The child: alone, it allocates and releases guarded and arena blocks.
    Churn mine = {12345, false};
    ChurnThread(&mine);
    _exit(mine.failed ? 1 : qnd_check_heap() == 0 ? 0 : 2);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (unsigned i = 0; i < 8; i++) {
    pthread_join(threads[i], nullptr);
    EXPECT_FALSE(churns[i].failed) << i;
  }
  EXPECT_GT(Figures().slots_busy, 0u);
  EXPECT_EQ(qnd_check_heap(), 0);
}

// One allocation in N on average: over many, the share guarded lies within
// a tenth of 1/N.
TEST(GuardedRate, ShareGuardedNearOneInRate) {
  REQUIRE_SAMPLING(20, 4096);
  QndGuardedFigures f = Figures();
  constexpr int kAllocations = 40000;
  uint64_t before = f.guarded + f.slots_busy;
  for (int i = 0; i < kAllocations; i++) {
    void* volatile p = malloc(16 + size_t(i) % 200);
    free(p);
  }
  f = Figures();
  double share = double(f.guarded + f.slots_busy - before) / kAllocations;
  EXPECT_NEAR(share, 1.0 / 20, 0.1 / 20);
  EXPECT_EQ(qnd_check_heap(), 0);
}

// Off by default: no pool, no hooks, no handler of ours.
TEST(GuardedOff, NoPoolNoHandler) {
  if (guarded_on) GTEST_SKIP() << "needs a process of its own";
  free(malloc(1));
  EXPECT_FALSE(guarded_on);
  EXPECT_FALSE(allocator_hooked);
  EXPECT_EQ(guarded_pool_size, 0u);
  QndGuardedFigures f = Figures();
  EXPECT_EQ(f.rate, 0u);
  EXPECT_EQ(f.guarded, 0u);
  struct sigaction action;
  ASSERT_EQ(sigaction(SIGSEGV, nullptr, &action), 0);
  EXPECT_EQ(action.sa_handler, SIG_DFL);
  ASSERT_EQ(sigaction(SIGBUS, nullptr, &action), 0);
  EXPECT_EQ(action.sa_handler, SIG_DFL);
  // A bad request to turn it on is refused; a good one wins once.
  EXPECT_FALSE(qnd_enable_guarded_sampling(0, 4));
  EXPECT_FALSE(qnd_enable_guarded_sampling(1, 0));
  EXPECT_FALSE(qnd_enable_guarded_sampling(1, 4097));
  EXPECT_TRUE(qnd_enable_guarded_sampling(1, 2));
  EXPECT_TRUE(qnd_enable_guarded_sampling(5, 9));
  EXPECT_EQ(Figures().rate, 1u);
  EXPECT_EQ(Figures().slots, 2u);
  void* p = malloc(10);
  EXPECT_TRUE(guarded_owns(p));
  free(p);
  EXPECT_EQ(qnd_check_heap(), 0);
}

}  // namespace
