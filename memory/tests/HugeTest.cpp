// Huge allocations, the chunk recycling cache and the chunk registry.
#include <signal.h>
#include <string.h>

#include "memory/tests/CoreFixture.h"
#include "testsupport/ChildProcess.h"

using namespace memory_test;

namespace {

using Huge = CoreTest;

// Counts ranges, not chunks: three adjacent chunks that have merged count as one.
size_t CachedRanges() {
  size_t n = 0;
  allocator_state.chunks_ad.for_each([&](extent_node_t*) { n++; });
  return n;
}

TEST_F(Huge, RecordsThePageRoundedSizeAndMapsWholeChunks) {
  struct Case {
    // The recorded size is rounded to pages and the mapped size to chunks: 5000000 becomes 1221
    // pages, 5001216 bytes, inside 5 chunks, 5242880 bytes. One byte past the arena limit already
    // rounds up to a whole chunk.
    size_t request, recorded, mapped;
  } cases[] = {
      {arena_max_size + 1, 1048576, 1048576},
      {5000000, 5001216, 5242880},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // The blocks are not released between cases, so the counters are compared with a snapshot and
    // not with zero.
    huge_stats_t before = allocator_state.huge_stats;
    void* p = huge_alloc(c.request, chunksize, zero_fill::no);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(chunk_offset(p), 0u);
    EXPECT_EQ(huge_size(p), c.recorded);
    EXPECT_EQ(huge_usable_size(p), c.recorded);
    EXPECT_EQ(allocator_state.huge_stats.allocated, before.allocated + c.recorded);
    EXPECT_EQ(allocator_state.huge_stats.mapped, before.mapped + c.mapped);
    EXPECT_EQ(allocator_state.huge_stats.nmalloc, before.nmalloc + 1);
    EXPECT_EQ(chunk_registry_get(p), p);
    memset(p, 7, c.request);
  }
  // Takes the net of maps and unmaps, because an aligned mapping may first map too much and then
  // trim it.
  size_t mappedBytes = 0;
  for (const KernelCall& k : Calls()) {
    if (k.kind == KernelCall::kMap) mappedBytes += k.size;
    if (k.kind == KernelCall::kUnmap) mappedBytes -= k.size;
  }
  EXPECT_GE(mappedBytes, 1048576u + 5242880u);  // plus any metadata chunk
  EXPECT_LE(mappedBytes, 1048576u + 5242880u + chunksize);
}

TEST_F(Huge, ReleaseUnregistersAndCachesTheChunksForReuse) {
  void* p = huge_alloc(3 * chunksize, chunksize, zero_fill::no);
  ASSERT_NE(p, nullptr);
  // Dirties all three chunks, so the zeros read after reuse can only come from the purge.
  memset(p, 7, 3 * chunksize);
  huge_free(p);
  EXPECT_EQ(chunk_registry_get(p), nullptr);
  // An address without a record gives 0 here, whereas huge_size stops the process for one.
  EXPECT_EQ(huge_usable_size(p), 0u);
  EXPECT_EQ(allocator_state.huge_stats.ndalloc, 1u);
  EXPECT_EQ(allocator_state.huge_stats.allocated, 0u);
  EXPECT_EQ(allocator_state.huge_stats.mapped, 0u);
  EXPECT_EQ(allocator_state.recycled_bytes, 3 * chunksize);
  // The three chunks are purged as one range, with a single call.
  EXPECT_EQ(CountCalls(KernelCall::kMadvise), 1u);

  // Taken back without a mapping; the purge left zeros, so no fill is needed.
  size_t maps = CountCalls(KernelCall::kMap);
  auto* q = static_cast<unsigned char*>(huge_alloc(2 * chunksize, chunksize, zero_fill::yes));
  EXPECT_EQ(q, p);
  EXPECT_EQ(CountCalls(KernelCall::kMap), maps);
  EXPECT_EQ(q[0], 0);
  EXPECT_EQ(q[2 * chunksize - 1], 0);
  // The request took two chunks from the low end of the cached range, and the third stays cached
  // as a range of its own.
  EXPECT_EQ(allocator_state.recycled_bytes, chunksize);
  ASSERT_EQ(CachedRanges(), 1u);
  EXPECT_EQ(allocator_state.chunks_ad.first()->addr, Plus(p, 2 * chunksize));
}

TEST_F(Huge, AdjacentChunksMergeInEitherOrderAndAnAlignedRequestTakesTheLowerHalf) {
  for (bool lowerFirst : {true, false}) {
    SCOPED_TRACE(lowerFirst);
    // Starts each pass with an empty cache and a zero byte count. The chunk left cached by the
    // first pass would otherwise spoil the exact counts.
    chunk_source_init();
    char* pair = static_cast<char*>(map_chunk_aligned(2 * chunksize, chunksize));
    ASSERT_NE(pair, nullptr);
    release_chunk(lowerFirst ? pair : pair + chunksize, chunksize);
    release_chunk(lowerFirst ? pair + chunksize : pair, chunksize);
    ASSERT_EQ(CachedRanges(), 1u);
    EXPECT_EQ(allocator_state.chunks_ad.first()->addr, pair);
    EXPECT_EQ(allocator_state.chunks_ad.first()->size, 2 * chunksize);
    // Both indexes must lead to the same merged record; one updated without the other would still
    // offer a range that no longer exists.
    EXPECT_EQ(allocator_state.chunks_szad.first(), allocator_state.chunks_ad.first());
    EXPECT_EQ(allocator_state.recycled_bytes, 2 * chunksize);

    EXPECT_EQ(recycle_chunk(chunksize, chunksize, zero_fill::no), pair);
    ASSERT_EQ(CachedRanges(), 1u);
    EXPECT_EQ(allocator_state.chunks_ad.first()->addr, pair + chunksize);
    EXPECT_EQ(allocator_state.chunks_ad.first()->size, chunksize);
    EXPECT_EQ(allocator_state.recycled_bytes, chunksize);
  }
}

TEST_F(Huge, AlignedRequestLeavesLeadAndTrailInTheCache) {
  // The base is aligned to 4 chunks, so the alignment of every chunk inside the range is known.
  // Chunk 0 is never released and cannot merge with the rest.
  char* range = static_cast<char*>(map_chunk_aligned(4 * chunksize, 4 * chunksize));
  ASSERT_NE(range, nullptr);
  release_chunk(range + chunksize, 3 * chunksize);  // not 2 MiB-aligned at its start
  // Chunks 1 to 3 are cached, and chunk 2 is the first at a multiple of 2 MiB. Taking it splits
  // the range into a lead, chunk 1, and a trail, chunk 3.
  void* p = recycle_chunk(chunksize, 2 * chunksize, zero_fill::no);
  EXPECT_EQ(p, range + 2 * chunksize);
  ASSERT_EQ(CachedRanges(), 2u);
  EXPECT_EQ(allocator_state.chunks_ad.first()->addr, range + chunksize);
  EXPECT_EQ(allocator_state.chunks_ad.last()->addr, range + 3 * chunksize);
  EXPECT_EQ(allocator_state.recycled_bytes, 2 * chunksize);
  // No range that large.
  EXPECT_EQ(recycle_chunk(3 * chunksize, chunksize, zero_fill::no), nullptr);
}

// madvise that reports success or failure without discarding anything.
int KeepContentsSucceed(void*, size_t) { return 0; }
int KeepContentsFail(void*, size_t) { return -1; }

TEST_F(Huge, ZeroRequestFillsOnlyARangeNotKnownToBeZero) {
  for (bool purgeWorks : {true, false}) {
    SCOPED_TRACE(purgeWorks);
    chunk_source_init();
    kernel_calls.madvise_dontneed = purgeWorks ? KeepContentsSucceed : KeepContentsFail;
    auto* chunk = static_cast<unsigned char*>(map_chunk_aligned(chunksize, chunksize));
    ASSERT_NE(chunk, nullptr);
    // Acts as a marker: where 0x5a survives a zero request, the fill was skipped, and where it is
    // gone, the fill ran.
    memset(chunk, 0x5a, chunksize);
    release_chunk(chunk, chunksize);
    EXPECT_EQ(allocator_state.chunks_ad.first()->zeroed, purgeWorks);
    ASSERT_EQ(recycle_chunk(chunksize, chunksize, zero_fill::yes), chunk);
    // A range the purge claims to have zeroed is trusted; any other is filled.
    EXPECT_EQ(chunk[0], purgeWorks ? 0x5a : 0);
    EXPECT_EQ(chunk[chunksize - 1], purgeWorks ? 0x5a : 0);
  }
}

TEST_F(Huge, PastTheCacheLimitAReleasedChunkIsUnmapped) {
  void* chunk = map_chunk_aligned(chunksize, chunksize);
  ASSERT_NE(chunk, nullptr);
  // Pretends that the cache is full without having to map that much memory.
  allocator_state.recycled_bytes = recycle_limit;
  Calls().clear();
  release_chunk(chunk, chunksize);
  // The single call shows that the chunk is not purged before it is unmapped.
  ASSERT_EQ(Calls().size(), 1u);
  EXPECT_EQ(Calls()[0].kind, KernelCall::kUnmap);
  EXPECT_EQ(Calls()[0].addr, uintptr_t(chunk));
  EXPECT_EQ(CachedRanges(), 0u);
  // Just below the limit a range is still kept, whatever its size.
  allocator_state.recycled_bytes = recycle_limit - 1;
  // The limit is compared with the count before the new range is added, so one release may
  // overshoot it, here by 4 chunks less one byte.
  void* big = map_chunk_aligned(4 * chunksize, chunksize);
  release_chunk(big, 4 * chunksize);
  EXPECT_EQ(CachedRanges(), 1u);
  EXPECT_EQ(allocator_state.recycled_bytes, recycle_limit - 1 + 4 * chunksize);
  // The count the test made up stood for no range: back to what the cache holds.
  allocator_state.recycled_bytes -= recycle_limit - 1;
}

TEST_F(Huge, SizeOfAnUnknownAddressStopsTheProcess) {
  // The address is a multiple of the chunk size, so alignment is not what stops the process; there
  // is simply no huge record for it.
  auto r = quenda::testing::RunInChild([] { huge_size(reinterpret_cast<void*>(0x12300000)); });
  EXPECT_TRUE(r.signaled);
  EXPECT_EQ(r.signal, SIGSEGV);
  EXPECT_EQ(r.faultAddress, 0u);
  // The first release leaves the chunks mapped in the cache, so the second one fails for want of a
  // record and not by touching an unmapped page. The fault address of 0 tells the two apart.
  auto twice = quenda::testing::RunInChild([] {
    void* p = huge_alloc(2 * chunksize, chunksize, zero_fill::no);
    huge_free(p);
    huge_free(p);
  });
  EXPECT_TRUE(twice.signaled);
  EXPECT_EQ(twice.faultAddress, 0u);
}

}  // namespace
