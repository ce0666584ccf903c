// A multi-threaded soak of the exported allocation family, in a program that
// runs on it: threads allocate small, large and huge blocks with malloc,
// calloc, memalign and posix_memalign, grow and shrink them with realloc,
// hand blocks to each other so that many are released by a thread other than
// the one that made them, and one of them forks now and then while the
// others keep allocating. Every block's contents are checked before it is
// changed or released, every child must allocate, check and exit normally
// within its time, and when everything is released again the allocator's
// count of allocated bytes is back at its starting value. One thread checks
// the heap's consistency every few hundred of its steps while the others go
// on, and the check must pass then and at the end.
//
// QUENDA_SOAK_SECONDS sets how long the threads run (default 15).
#include <malloc.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "heap_observers/HeapCheck.h"
#include "memory/Stats.h"
#include "memory/tests/BlockPattern.h"

namespace {

constexpr int kThreads = 6;
constexpr size_t kLivePerThread = 48;
constexpr size_t kSharedLimit = 64;
// Steps of the checking thread between two heap checks.
constexpr unsigned long kStepsPerCheck = 300;
// Blocks are checked in full up to this size, beyond it their first and
// last 4096 bytes.
constexpr size_t kFullCheck = 16 * 1024;

struct Block {
  unsigned char* p = nullptr;
  size_t size = 0;
  unsigned char tag = 0;
};

void Fill(const Block& b) { FillPattern(b.p, b.size, b.tag, kFullCheck); }
bool Intact(const Block& b) { return HoldsPattern(b.p, b.size, b.tag, kFullCheck); }

size_t AllocatedBytes() {
  jemalloc_stats_record record;
  jemalloc_stats(&record);
  return record.allocated;
}

// What the threads share: blocks in transit between them, and the count of
// broken checks.
struct Shared {
  std::mutex lock;
  std::vector<Block> inTransit;
  std::atomic<int> failures{0};
  std::atomic<int> forks{0};
  std::atomic<int> checks{0};
  std::atomic<int> faults{0};  // heap checks that failed
  std::atomic<unsigned long> steps{0};
  std::atomic<bool> stop{false};
};

class Soaker {
 public:
  Soaker(Shared& shared, unsigned seed) : mShared(shared), mRandom(seed) {}

  void Run(bool forks, bool checks) {
    auto nextFork = std::chrono::steady_clock::now();
    unsigned long steps = 0;
    for (; !mShared.stop.load(std::memory_order_relaxed); steps++) {
      Step();
      if (checks && steps % kStepsPerCheck == 0) {
        mShared.checks++;
        if (qnd_check_heap() != 0) mShared.faults++;
      }
      if (forks && std::chrono::steady_clock::now() >= nextFork) {
        Fork();
        nextFork = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
      }
    }
    mShared.steps += steps;
    for (Block& b : mLive) Release(b);
    mLive.clear();
    mLive.shrink_to_fit();
  }

 private:
  size_t Below(size_t bound) { return std::uniform_int_distribution<size_t>(0, bound - 1)(mRandom); }

  size_t ChooseSize() {
    size_t kind = Below(100);
    if (kind < 75) return 1 + Below(2048);           // small
    if (kind < 97) return 2049 + Below(256 * 1024);  // large
    return 1024 * 1024 + Below(2 * 1024 * 1024);     // huge
  }

  void Check(const Block& b) {
    if (!Intact(b)) mShared.failures++;
  }

  void Release(const Block& b) {
    Check(b);
    free(b.p);
  }

  void Keep(void* p, size_t size) {
    if (p == nullptr) {
      mShared.failures++;
      return;
    }
    Block b{static_cast<unsigned char*>(p), size, static_cast<unsigned char>(1 + Below(255))};
    Fill(b);
    mLive.push_back(b);
  }

  void Step() {
    if (mLive.size() >= kLivePerThread) {
      size_t i = Below(mLive.size());
      Release(mLive[i]);
      mLive[i] = mLive.back();
      mLive.pop_back();
    }
    switch (Below(8)) {
      case 0: {  // calloc: zeroed
        size_t size = ChooseSize();
        auto* p = static_cast<unsigned char*>(calloc(1, size));
        if (p != nullptr && !Holds(p, size <= kFullCheck ? size : 4096, 0)) mShared.failures++;
        Keep(p, size);
        break;
      }
      case 1: {  // memalign / posix_memalign: aligned
        size_t alignment = size_t(1) << (2 + Below(19));
        size_t size = ChooseSize();
        void* p = nullptr;
        if (Below(2) == 0) {
          p = memalign(alignment, size);
        } else if (alignment >= sizeof(void*) && posix_memalign(&p, alignment, size) != 0) {
          p = nullptr;
        } else if (alignment < sizeof(void*)) {
          p = memalign(alignment, size);
        }
        if (p != nullptr && (reinterpret_cast<uintptr_t>(p) & (alignment - 1)) != 0) mShared.failures++;
        Keep(p, size);
        break;
      }
      case 2: {  // realloc: the kept prefix survives
        if (mLive.empty()) break;
        Block& b = mLive[Below(mLive.size())];
        Check(b);
        size_t size = ChooseSize();
        auto* p = static_cast<unsigned char*>(realloc(b.p, size));
        if (p == nullptr) {
          mShared.failures++;
          break;
        }
        size_t kept = std::min(size, b.size);
        if (b.size > kFullCheck) kept = std::min<size_t>(kept, 4096);
        if (!Holds(p, kept, b.tag)) mShared.failures++;
        b.p = p;
        b.size = size;
        Fill(b);
        break;
      }
      case 3: {  // hand a block over to another thread
        if (mLive.empty()) break;
        std::lock_guard<std::mutex> hold(mShared.lock);
        if (mShared.inTransit.size() >= kSharedLimit) break;
        mShared.inTransit.push_back(mLive.back());
        mLive.pop_back();
        break;
      }
      case 4: {  // take one over, most likely made by another thread
        Block b;
        {
          std::lock_guard<std::mutex> hold(mShared.lock);
          if (mShared.inTransit.empty()) break;
          size_t i = Below(mShared.inTransit.size());
          b = mShared.inTransit[i];
          mShared.inTransit[i] = mShared.inTransit.back();
          mShared.inTransit.pop_back();
        }
        if (Below(2) == 0) {
          Release(b);
        } else {
          Check(b);
          mLive.push_back(b);
        }
        break;
      }
      case 5: {
        if (mLive.empty()) break;
        size_t i = Below(mLive.size());
        Release(mLive[i]);
        mLive[i] = mLive.back();
        mLive.pop_back();
        break;
      }
      default: {
        size_t size = ChooseSize();
        Keep(malloc(size), size);
        break;
      }
    }
  }

  // A child made while the other threads allocate: it must find the
  // allocator usable (no lock left held by a thread that does not exist in
  // it), this thread's blocks intact, and exit within its time.
  void Fork() {
    pid_t pid = fork();
    if (pid < 0) return;
    if (pid == 0) {
      alarm(30);  // a child stuck on a lock dies of SIGALRM
      for (const Block& b : mLive) {
        if (!Intact(b)) _exit(3);
      }
      std::vector<void*> blocks;
      for (int i = 0; i < 64; i++) {
        size_t size = ChooseSize();
        void* p = malloc(size);
        if (p == nullptr) _exit(4);
        memset(p, 0x5a, std::min<size_t>(size, 4096));
        blocks.push_back(p);
      }
      for (void* p : blocks) free(p);
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) mShared.failures++;
    mShared.forks++;
  }

  Shared& mShared;
  std::mt19937 mRandom;
  std::vector<Block> mLive;
};

TEST(AllocatorSoak, ThreadsSizesCrossThreadReleaseReallocAndFork) {
  const char* text = getenv("QUENDA_SOAK_SECONDS");
  const int seconds = text && *text ? atoi(text) : 15;
  const unsigned seed = unsigned(std::chrono::steady_clock::now().time_since_epoch().count());

  Shared shared;
  shared.inTransit.reserve(kSharedLimit);
  std::atomic<int> started{0}, finished{0};
  std::atomic<bool> leave{false};

  // The threads exist before the first count and until after the last, so
  // that what the thread library allocates for them counts in neither.
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  std::atomic<bool> go{false};
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      started++;
      while (!go.load()) std::this_thread::yield();
      {
        Soaker soaker(shared, seed + unsigned(t));
        soaker.Run(t == 0, t == 1);
      }
      finished++;
      while (!leave.load()) std::this_thread::yield();
    });
  }
  while (started.load() < kThreads) std::this_thread::yield();
  const size_t start = AllocatedBytes();
  go = true;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  shared.stop = true;
  while (finished.load() < kThreads) std::this_thread::yield();
  for (const Block& b : shared.inTransit) {
    if (!Intact(b)) shared.failures++;
    free(b.p);
  }
  shared.inTransit.clear();
  const size_t end = AllocatedBytes();
  EXPECT_EQ(qnd_check_heap(), 0) << "with everything released";
  leave = true;
  for (std::thread& thread : threads) thread.join();

  printf("allocator soak: %lu steps, %d forks and %d heap checks in %d s, seed %u\n",
         shared.steps.load(), shared.forks.load(), shared.checks.load(), seconds, seed);
  EXPECT_EQ(shared.failures.load(), 0) << "seed " << seed;
  EXPECT_EQ(shared.faults.load(), 0) << "heap checks that failed, seed " << seed;
  EXPECT_GT(shared.checks.load(), 0);
  EXPECT_GT(shared.forks.load(), 0);
  EXPECT_EQ(end, start) << "allocated bytes after everything was released";
}

}  // namespace
