// The exported allocation family, in a program that runs on it (the test
// program links the allocator, so its own malloc, GoogleTest's included, is
// the allocator under test): argument rules, error codes, sizes, arena
// rotation and fork.
#include <errno.h>
#include <malloc.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "heap_observers/HeapCheck.h"
#include "memory/AllocatorInternal.h"
#include "memory/Stats.h"
#include "memory/tests/ObjectSizeLimit.h"

// The tests look at addresses after release, and use a block after a failed
// realloc, on purpose.
#pragma GCC diagnostic ignored "-Wuse-after-free"

extern "C" {
size_t malloc_good_size(size_t size);
extern void* __malloc_hook;
extern void* __free_hook;
extern void* __realloc_hook;
extern void* __memalign_hook;
}

namespace {

bool AllBytes(const void* p, size_t size, unsigned char value) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < size; i++) {
    if (b[i] != value) return false;
  }
  return true;
}

uintptr_t Address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Far more than a 32-bit process can ever be given; not a constant, so the
// compiler does not refuse the calls that ask for it.
volatile size_t sImpossible = 0xfffff000;
size_t Impossible() { return sImpossible; }

// Each case leaves the process's heap consistent.
class Public : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(qnd_check_heap(), 0); }
};

}  // namespace

TEST_F(Public, ZeroSizesGetTheSmallestClass) {
  void* a = malloc(0);
  void* b = malloc(0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(malloc_usable_size(a), 4u);

  // realloc to 0 keeps an allocation of the smallest class, never just frees.
  char* p = static_cast<char*>(malloc(100));
  memset(p, 'q', 100);
  char* q = static_cast<char*>(realloc(p, 0));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(malloc_usable_size(q), 4u);
  EXPECT_EQ(q[0], 'q');

  free(nullptr);
  free(a);
  free(b);
  free(q);
}

TEST_F(Public, CallocRejectsEveryProductThatOverflows) {
  struct Case {
    size_t count, size;
  } overflowing[] = {
      {0x10000, 0x10000},  // 2^32 wraps to 0
      {65536, 65537},
      {0x80000000, 2},
      {3, 0x7fffffff},
      {SIZE_MAX, SIZE_MAX},
  };
  for (const Case& c : overflowing) {
    SCOPED_TRACE(testing::Message() << c.count << " x " << c.size);
    errno = 0;
    EXPECT_EQ(calloc(c.count, c.size), nullptr);
    EXPECT_EQ(errno, ENOMEM);
  }

  for (Case c : {Case{0, 5}, Case{5, 0}}) {
    unsigned char* p = static_cast<unsigned char*>(calloc(c.count, c.size));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(malloc_usable_size(p), 4u);
    EXPECT_TRUE(AllBytes(p, 4, 0));
    free(p);
  }

  // Zero filling over the class size, on memory that was used before.
  for (size_t size : {size_t(100), size_t(3000), size_t(2000000)}) {
    void* dirty = malloc(size);
    memset(dirty, 0xab, size);
    free(dirty);
    void* p = calloc(1, size);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(AllBytes(p, malloc_usable_size(p), 0)) << size;
    free(p);
  }
}

TEST_F(Public, MallocFailureSetsEnomem) {
  errno = 0;
  EXPECT_EQ(malloc(Impossible()), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  void* p = malloc(10);
  errno = 0;
  EXPECT_EQ(realloc(p, Impossible()), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  free(p);  // still valid
}

TEST_F(Public, PosixMemalignErrors) {
  void* untouched = reinterpret_cast<void*>(0x1234);
  for (size_t alignment : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(24), size_t(4097)}) {
    void* out = untouched;
    EXPECT_EQ(posix_memalign(&out, alignment, 16), EINVAL) << alignment;
    EXPECT_EQ(out, untouched);
  }
  void* out = untouched;
  EXPECT_EQ(posix_memalign(&out, 8, Impossible()), ENOMEM);
  EXPECT_EQ(out, untouched);

  for (size_t alignment : {size_t(4), size_t(64), size_t(4096), size_t(65536), size_t(1) << 20}) {
    ASSERT_EQ(posix_memalign(&out, alignment, 100), 0) << alignment;
    EXPECT_EQ(Address(out) % alignment, 0u);
    memset(out, 1, 100);
    free(out);
  }
}

TEST_F(Public, AlignedAllocNeedsAMultipleOfTheAlignment) {
  EXPECT_EQ(aligned_alloc(64, 100), nullptr);
  EXPECT_EQ(aligned_alloc(0, 0), nullptr);
  EXPECT_EQ(aligned_alloc(0, 64), nullptr);
  void* p = aligned_alloc(64, 128);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(Address(p) % 64, 0u);
  EXPECT_EQ(malloc_usable_size(p), 128u);
  free(p);
}

TEST_F(Public, MemalignRoundsAnAlignmentUpToAPowerOfTwo) {
  std::vector<void*> blocks;
  for (size_t alignment : {size_t(0), size_t(3), size_t(24), size_t(48), size_t(100), size_t(5000)}) {
    for (size_t size : {size_t(1), size_t(30), size_t(1000), size_t(9000)}) {
      size_t expected = alignment < 4 ? 4 : alignment;
      while (expected & (expected - 1)) expected += expected & -expected;
      void* p = memalign(alignment, size);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(Address(p) % expected, 0u) << alignment << " " << size;
      ASSERT_GE(malloc_usable_size(p), size);
      memset(p, 0x5a, size);
      blocks.push_back(p);
    }
  }
  for (void* p : blocks) free(p);
  EXPECT_EQ(memalign(0x80000001, 16), nullptr);

  void* page = valloc(10);
  EXPECT_EQ(Address(page) % 4096, 0u);
  free(page);
}

TEST_F(Public, UsableSizeOfAddressesTheAllocatorDoesNotKnowIsZero) {
  int onStack = 0;
  EXPECT_EQ(malloc_usable_size(nullptr), 0u);
  EXPECT_EQ(malloc_usable_size(reinterpret_cast<void*>(0x1000)), 0u);
  EXPECT_EQ(malloc_usable_size(reinterpret_cast<void*>(0xfffff)), 0u);
  EXPECT_EQ(malloc_usable_size(&onStack), 0u);

  char* huge = static_cast<char*>(malloc(3 * chunksize));
  ASSERT_NE(huge, nullptr);
  EXPECT_EQ(malloc_usable_size(huge), 3 * chunksize);
  EXPECT_EQ(malloc_usable_size(huge + chunksize), 0u);  // second chunk of the allocation
  free(huge);
  EXPECT_EQ(malloc_usable_size(huge), 0u);

  void* small = malloc(100);
  void* large = malloc(5000);
  EXPECT_EQ(malloc_usable_size(small), 112u);
  EXPECT_EQ(malloc_usable_size(large), 8192u);
  free(small);
  free(large);
}

TEST_F(Public, GoodSizeIsTheGrantedSize) {
  struct Case {
    size_t request, granted;
  } cases[] = {{0, 4},       {1, 4},       {4, 4},       {5, 8},          {8, 8},
               {9, 16},      {17, 32},     {512, 512},   {513, 1024},     {1025, 2048},
               {2048, 2048}, {2049, 4096}, {8193, 12288}, {1044481, 1048576}, {5000000, 5001216}};
  for (const Case& c : cases) {
    EXPECT_EQ(malloc_good_size(c.request), c.granted) << c.request;
    if (c.request == 0) continue;
    void* p = malloc(c.request);
    EXPECT_EQ(malloc_usable_size(p), c.granted) << c.request;
    free(p);
  }
}

TEST_F(Public, StrndupTakesNPlusOneBytesAndPadsWithZeros) {
  char* d = strndup("ab", 5);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(malloc_usable_size(d), 8u);  // class of 6 bytes
  EXPECT_EQ(std::string(d, 6), std::string("ab\0\0\0\0", 6));
  free(d);

  char* cut = strndup("abcdef", 3);
  EXPECT_STREQ(cut, "abc");
  free(cut);

  char* copy = strdup("quenda");
  EXPECT_STREQ(copy, "quenda");
  EXPECT_EQ(malloc_usable_size(copy), 8u);
  free(copy);

  // No room for the terminator: refused rather than wrapped.
  errno = 0;
  EXPECT_EQ(strndup("ab", SIZE_MAX), nullptr);
  EXPECT_EQ(errno, ENOMEM);
}

TEST_F(Public, HooksNameTheEntryPoints) {
  EXPECT_EQ(__malloc_hook, reinterpret_cast<void*>(&malloc));
  EXPECT_EQ(__free_hook, reinterpret_cast<void*>(&free));
  EXPECT_EQ(__realloc_hook, reinterpret_cast<void*>(&realloc));
  EXPECT_EQ(__memalign_hook, reinterpret_cast<void*>(&memalign));
}

TEST_F(Public, ForkWhileOtherThreadsAllocate) {
  std::atomic<bool> stop(false);
  auto churn = [](void* arg) -> void* {
    auto* stopFlag = static_cast<std::atomic<bool>*>(arg);
    uint32_t seed = uint32_t(Address(&seed));
    void* slots[64] = {};
    while (!stopFlag->load()) {
      seed = seed * 1103515245 + 12345;
      unsigned k = (seed >> 8) % 64;
      free(slots[k]);
      // Mostly small, some large, now and then huge.
      size_t size = (seed >> 16) % 16 == 0 ? 1200000 : (seed >> 16) % 4 == 0 ? 9000 : 48;
      slots[k] = malloc(size);
      memset(slots[k], 1, 16);
    }
    for (void* p : slots) free(p);
    return nullptr;
  };
  pthread_t threads[3];
  for (pthread_t& t : threads) pthread_create(&t, nullptr, churn, &stop);

  for (int i = 0; i < 20; i++) {
    pid_t pid = fork();
    if (pid == 0) {
      // The child has only this thread; every lock must be free.
      alarm(20);
      for (int j = 0; j < 200; j++) {
        void* p = malloc(size_t(j) * 37 + 1);
        void* q = malloc(size_t(j) * 4096 + 3000);
        void* h = j % 50 == 0 ? malloc(2000000) : nullptr;
        free(p);
        free(q);
        free(h);
      }
      _exit(0);
    }
    ASSERT_GT(pid, 0);
    // The parent keeps allocating too.
    std::vector<std::string> texts(100, std::string(100, 'x'));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  stop = true;
  for (pthread_t t : threads) pthread_join(t, nullptr);
}

namespace {

arena_t* ArenaOfNewThread() {
  arena_t* arena = nullptr;
  pthread_t thread;
  pthread_create(&thread, nullptr, [](void* out) -> void* {
    void* p = malloc(16);
    *static_cast<arena_t**>(out) = chunk_of<arena_chunk_t>(p)->arena;
    free(p);
    return nullptr;
  }, &arena);
  pthread_join(thread, nullptr);
  return arena;
}

}  // namespace

// Options are read once per process, so the check runs in a fresh copy of
// this program started with MALLOC_OPTIONS=3N.
TEST_F(Public, ThreadsTakeArenaSlotsInRotation) {
  if (getenv("QUENDA_ROTATION_CHILD") != nullptr) {
    jemalloc_stats_record r;
    jemalloc_stats(&r);
    ASSERT_EQ(r.max_arenas, 8u);
    void* mine = malloc(16);
    arena_t* main = chunk_of<arena_chunk_t>(mine)->arena;
    free(mine);
    // The first thread after the main one gets slot 0 again, the main
    // thread's; the next seven the slots 1 to 7; then slot 0 once more.
    std::vector<arena_t*> arenas;
    for (int i = 0; i < 9; i++) arenas.push_back(ArenaOfNewThread());
    EXPECT_EQ(arenas[0], main);
    EXPECT_EQ(std::set<arena_t*>(arenas.begin(), arenas.begin() + 8).size(), 8u);
    EXPECT_EQ(arenas[8], main);
    return;
  }
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  pid_t pid = fork();
  if (pid == 0) {
    setenv("QUENDA_ROTATION_CHILD", "1", 1);
    setenv("MALLOC_OPTIONS", "3N", 1);
    execl(self, self, "--gtest_filter=Public.ThreadsTakeArenaSlotsInRotation", (char*)nullptr);
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST_F(Public, RequestsAboveTheObjectLimitAreRefused) { ExpectRequestsAboveTheObjectLimitRefused(); }
