// Page mapping and metadata memory: the aligned-mapping fallback, munmap
// failure reports, the metadata bump allocator.
#include <signal.h>
#include <string.h>

#include <string>

#include "memory/tests/CoreFixture.h"
#include "testsupport/ChildProcess.h"

using namespace memory_test;

namespace {

std::vector<std::string>& Messages() {
  static std::vector<std::string> messages;
  return messages;
}
void RecordMessage(const char* a, const char* b, const char* c, const char* d) {
  Messages().push_back(std::string(a) + "|" + b + "|" + c + "|" + d);
}

// The first mapping lands one page past a chunk boundary; later ones are real.
uintptr_t sUnalignedReservation = 0;
long MapUnalignedFirst(size_t size) {
  if (sUnalignedReservation == 0) {
    sUnalignedReservation = uintptr_t(RealKernel().mmap2(size + chunksize));
    uintptr_t aligned = (sUnalignedReservation + chunksize_mask) & ~chunksize_mask;
    long r = long(aligned + pagesize);
    Calls().push_back({KernelCall::kMap, uintptr_t(r), size});
    return r;
  }
  return RecordMap(size);
}

using PageMapping = CoreTest;

TEST_F(PageMapping, UnalignedMappingIsRedoneAndTrimmedToExactlyTheSize) {
  kernel_calls.mmap2 = MapUnalignedFirst;
  Calls().clear();
  const size_t size = 2 * chunksize;
  uintptr_t ret = uintptr_t(map_chunk_aligned(size, chunksize));
  ASSERT_NE(ret, 0u);
  EXPECT_EQ(ret & chunksize_mask, 0u);

  // Map (unaligned), unmap it, map size + alignment - page, unmap lead and trail.
  std::vector<KernelCall>& c = Calls();
  ASSERT_GE(c.size(), 3u);
  EXPECT_EQ(c[0].kind, KernelCall::kMap);
  EXPECT_EQ(c[1].kind, KernelCall::kUnmap);
  EXPECT_EQ(c[1].addr, c[0].addr);
  EXPECT_EQ(c[1].size, size);
  ASSERT_EQ(c[2].kind, KernelCall::kMap);
  const size_t alloc = size + chunksize - pagesize;
  EXPECT_EQ(c[2].size, alloc);
  uintptr_t q = c[2].addr;
  size_t unmapped = 0;
  for (size_t i = 3; i < c.size(); i++) {
    ASSERT_EQ(c[i].kind, KernelCall::kUnmap);
    // Only the head before ret and the tail after ret + size go.
    EXPECT_TRUE(c[i].addr + c[i].size == ret || c[i].addr == ret + size);
    EXPECT_GE(c[i].addr, q);
    EXPECT_LE(c[i].addr + c[i].size, q + alloc);
    unmapped += c[i].size;
  }
  EXPECT_EQ(unmapped, alloc - size);
  memset(reinterpret_cast<void*>(ret), 1, size);  // all of it is ours
  RealKernel().munmap(reinterpret_cast<void*>(ret), size);
  RealKernel().munmap(reinterpret_cast<void*>(sUnalignedReservation), size + chunksize);
}

TEST_F(PageMapping, AlignedMappingIsKept) {
  Calls().clear();
  void* p = map_chunk_aligned(chunksize, chunksize);
  ASSERT_NE(p, nullptr);
  if (Calls().size() == 1) {
    EXPECT_EQ(CountCalls(KernelCall::kUnmap), 0u);  // the kernel's first address fitted
  }
  EXPECT_EQ(chunk_offset(p), 0u);
  unmap_pages(p, chunksize);
}

TEST_F(PageMapping, FailedMunmapIsReportedAndOtherwiseIgnored) {
  malloc_message_t saved = _malloc_message;
  _malloc_message = RecordMessage;
  Messages().clear();
  unmap_pages(reinterpret_cast<void*>(0x100001), pagesize);  // not page-aligned: EINVAL
  _malloc_message = saved;
  ASSERT_EQ(Messages().size(), 1u);
  EXPECT_EQ(Messages()[0],
            std::string("<jemalloc>|: (malloc) Error in munmap(): |") + strerror(EINVAL) + "|\n");
}

TEST_F(PageMapping, FailedMunmapCrashesWithTheAbortOption) {
  auto r = quenda::testing::RunInChild([] {
    allocator_state.abort_on_error = true;
    unmap_pages(reinterpret_cast<void*>(0x100001), pagesize);
  });
  EXPECT_TRUE(r.signaled);
  EXPECT_EQ(r.signal, SIGSEGV);
  EXPECT_EQ(r.faultAddress, 0u);
  EXPECT_EQ(r.crashReason, "QND_CRASH()");
  EXPECT_EQ(quenda::testing::WithoutEmulatorNotice(r.standardError),
            std::string("<jemalloc>: (malloc) Error in munmap(): ") + strerror(EINVAL) + "\n");
}

TEST_F(PageMapping, MetadataIsHandedOutIn64ByteGranulesAndAreasChange) {
  // Fill the current area exactly, so that the next request opens a new one.
  uintptr_t full = uintptr_t(meta_alloc(chunksize));
  ASSERT_NE(full, 0u);
  size_t mapped = allocator_state.meta_mapped;
  size_t committed = allocator_state.meta_committed;

  uintptr_t a = uintptr_t(meta_alloc(1));
  ASSERT_NE(a, 0u);
  EXPECT_EQ(a & chunksize_mask, 0u);
  EXPECT_EQ(allocator_state.meta_mapped, mapped + chunksize);
  EXPECT_EQ(allocator_state.meta_committed, committed + pagesize);
  EXPECT_EQ(uintptr_t(meta_alloc(65)), a + 64);
  EXPECT_EQ(uintptr_t(meta_alloc(1)), a + 192);
  // Growth inside an area is not counted.
  EXPECT_EQ(allocator_state.meta_committed, committed + pagesize);

  // A request that does not fit abandons the rest of the area.
  uintptr_t b = uintptr_t(meta_alloc(chunksize - 128));
  ASSERT_NE(b, 0u);
  EXPECT_NE(b & ~chunksize_mask, a & ~chunksize_mask);
  EXPECT_EQ(b & chunksize_mask, 0u);
  EXPECT_EQ(allocator_state.meta_mapped, mapped + 2 * chunksize);
  EXPECT_EQ(uintptr_t(meta_alloc(64)), b + chunksize - 128);

  auto* zeroed = static_cast<unsigned char*>(meta_calloc(3, 100));
  ASSERT_NE(zeroed, nullptr);
  for (int i = 0; i < 300; i++) ASSERT_EQ(zeroed[i], 0);
  EXPECT_EQ(meta_calloc(0x10000, 0x10001), nullptr);  // count x size overflows
}

TEST(MallocMessage, DefaultWriterWritesTheFourPiecesInOrder) {
  auto r = quenda::testing::RunInChild([] { _malloc_message("<jemalloc>", ": one", "", " two\n"); });
  EXPECT_EQ(r.standardError, "<jemalloc>: one two\n");
}

}  // namespace
