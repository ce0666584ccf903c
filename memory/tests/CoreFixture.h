// Test fixture of the allocator core: a fresh chunk source (cache, huge
// records, registry) and an arena of the test's own, built without the
// process-wide entry points; plus a recorder of the kernel calls made. After
// each test the heap check must find the records consistent.
#pragma once

#include <vector>

#include <gtest/gtest.h>

#include "heap_observers/HeapCheckInternal.h"
#include "memory/AllocatorInternal.h"

namespace memory_test {

struct KernelCall {
  enum Kind { kMap, kUnmap, kMadvise } kind;
  uintptr_t addr;  // result for kMap
  size_t size;
};

// Every kernel call of the allocator, in order, while a test runs.
inline std::vector<KernelCall>& Calls() {
  static std::vector<KernelCall> calls;
  return calls;
}

inline kernel_calls_t& RealKernel() {
  static kernel_calls_t real = kernel_calls;
  return real;
}

inline long RecordMap(size_t size) {
  long r = RealKernel().mmap2(size);
  Calls().push_back({KernelCall::kMap, uintptr_t(r), size});
  return r;
}
inline int RecordUnmap(void* addr, size_t size) {
  Calls().push_back({KernelCall::kUnmap, uintptr_t(addr), size});
  return RealKernel().munmap(addr, size);
}
inline int RecordMadvise(void* addr, size_t size) {
  Calls().push_back({KernelCall::kMadvise, uintptr_t(addr), size});
  return RealKernel().madvise_dontneed(addr, size);
}

inline size_t CountCalls(KernelCall::Kind kind) {
  size_t n = 0;
  for (const KernelCall& c : Calls()) n += c.kind == kind;
  return n;
}

inline arena_chunk_map_t& MapOf(const void* p) {
  return chunk_of<arena_chunk_t>(p)->map[page_index(p)];
}

inline char* Plus(void* p, size_t n) { return static_cast<char*>(p) + n; }

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RealKernel();
    kernel_calls = {RecordMap, RecordUnmap, RecordMadvise, RealKernel().move_pages,
                    RealKernel().map_fixed};
    // The process-wide state as at start-up (what earlier tests built stays
    // mapped, unused), then set up as initialisation does.
    allocator_state = allocator_state_t{};
    chunk_source_init();
    ASSERT_TRUE(chunk_registry_init());
    arena = arena_create();
    ASSERT_NE(arena, nullptr);
    checked_.assign(1, arena);
    Calls().clear();
  }
  void TearDown() override {
    kernel_calls = RealKernel();
    EXPECT_EQ(check_heap({checked_.data(), checked_.size()}), heap_fault::none);
  }

  // A further arena, which the check after the test covers too.
  arena_t* OtherArena() {
    arena_t* other = arena_create();
    if (other != nullptr) checked_.push_back(other);
    return other;
  }

  arena_t* arena = nullptr;

 private:
  std::vector<arena_t*> checked_;
};

}  // namespace memory_test
