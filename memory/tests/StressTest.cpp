// Eight threads allocating, resizing and releasing small, large, huge and
// aligned blocks at random over two shared arenas, each block's contents written and checked
// before it is released. Any broken invariant fails a check and kills the
// program; the totals must come back to zero.

#include <algorithm>
#include <random>
#include <thread>
#include <vector>

#include "memory/tests/BlockPattern.h"
#include "memory/tests/CoreFixture.h"

using namespace memory_test;

namespace {

struct Block {
  unsigned char* p = nullptr;
  size_t size = 0;
  unsigned char tag = 0;
};

// Large blocks are written in full up to this size, beyond it at both ends.
constexpr size_t kFullWrite = 64 * 1024;

void Write(const Block& b) { FillPattern(b.p, b.size, b.tag, kFullWrite); }
bool Intact(const Block& b) { return HoldsPattern(b.p, b.size, b.tag, kFullWrite); }

// Small, large or (rarely) huge.
size_t RandomSize(std::mt19937& rng) {
  unsigned kind = rng() % 1000;
  if (kind < 700) return 1 + rng() % bin_max_size;
  if (kind < 997) return bin_max_size + 1 + rng() % (128 * 1024);
  return arena_max_size + 1 + rng() % (2 * chunksize);
}

void Worker(arena_t* arena, unsigned seed, int ops, int* failures) {
  std::mt19937 rng(seed);
  std::vector<Block> live(96);
  for (int op = 0; op < ops; op++) {
    Block& b = live[rng() % live.size()];
    if (b.p != nullptr) {
      if (!Intact(b)) ++*failures;
      if (rng() % 6 != 0) {
        dealloc(b.p);
        b.p = nullptr;
        continue;
      }
      // Resized instead: the kept bytes must survive, in place or moved.
      size_t size = RandomSize(rng);
      auto* p = static_cast<unsigned char*>(realloc_core(arena, b.p, size));
      if (p == nullptr) {
        ++*failures;
        continue;
      }
      size_t kept = std::min(std::min(b.size, size), pagesize);
      for (size_t i = 0; i < kept; i++) {
        if (p[i] != b.tag) {
          ++*failures;
          break;
        }
      }
      b.p = p;
      b.size = size;
      b.tag = static_cast<unsigned char>(1 + rng() % 250);
      Write(b);
      continue;
    }
    unsigned kind = rng() % 1000;
    zero_fill zero = rng() % 8 == 0 ? zero_fill::yes : zero_fill::no;
    if (kind < 60) {
      size_t alignment = size_t(4) << (rng() % 15);
      b.size = 1 + rng() % (256 * 1024);
      b.p = static_cast<unsigned char*>(alloc_aligned(arena, alignment, b.size));
      if (reinterpret_cast<uintptr_t>(b.p) % alignment != 0) ++*failures;
      zero = zero_fill::no;
    } else if (kind < 700) {
      b.size = 1 + rng() % bin_max_size;
      b.p = static_cast<unsigned char*>(malloc_small(arena, b.size, zero));
    } else if (kind < 997) {
      b.size = kind < 990 ? bin_max_size + 1 + rng() % (128 * 1024) : arena_max_size - rng() % (64 * pagesize);
      b.p = static_cast<unsigned char*>(malloc_large(arena, b.size, zero));
    } else {
      b.size = arena_max_size + 1 + rng() % (2 * chunksize);
      b.p = static_cast<unsigned char*>(huge_alloc(b.size, chunksize, zero));
    }
    if (b.p == nullptr) {
      ++*failures;
      continue;
    }
    if (zero == zero_fill::yes && b.size <= kFullWrite) {
      for (size_t i = 0; i < b.size; i++) {
        if (b.p[i] != 0) {
          ++*failures;
          break;
        }
      }
    }
    b.tag = static_cast<unsigned char>(1 + rng() % 250);
    Write(b);
  }
  for (Block& b : live) {
    if (b.p == nullptr) continue;
    if (!Intact(b)) ++*failures;
    dealloc(b.p);
  }
}

using Stress = CoreTest;

TEST_F(Stress, EightThreadsOverTwoArenasKeepEveryBlockIntact) {
  kernel_calls = RealKernel();  // the recorder is not thread-safe
  allocator_state.max_dirty_pages = 32;         // purge often, while other threads work
  arena_t* second = OtherArena();
  ASSERT_NE(second, nullptr);
  constexpr int kThreads = 8;
  int failures[kThreads] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++)
    threads.emplace_back(Worker, i % 2 ? second : arena, 1000u + i, 8000, &failures[i]);
  for (std::thread& t : threads) t.join();

  for (int i = 0; i < kThreads; i++) EXPECT_EQ(failures[i], 0) << "thread " << i;
  for (arena_t* a : {arena, second}) {
    EXPECT_EQ(a->stats.allocated_small, 0u);
    EXPECT_EQ(a->stats.allocated_large, 0u);
    EXPECT_EQ(a->stats.nmalloc_small, a->stats.ndalloc_small);
    EXPECT_LE(a->dirty_npages, allocator_state.max_dirty_pages);
  }
  EXPECT_EQ(allocator_state.huge_stats.allocated, 0u);
  EXPECT_EQ(allocator_state.huge_stats.nmalloc, allocator_state.huge_stats.ndalloc);
}

}  // namespace
