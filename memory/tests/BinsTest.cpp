// Bins and small allocations: size classes, run geometry, the division-free
// region index, region order, the lowest-run rule, 0xe5 fill and the checks
// that stop a bad release.
#include <signal.h>
#include <string.h>

#include <set>

#include "memory/tests/CoreFixture.h"
#include "testsupport/ChildProcess.h"

using namespace memory_test;

namespace {

using Bins = CoreTest;

// The requests sit on both sides of the class boundaries. Classes from 16 to 512 are 16 bytes
// apart, so their bin is size / 16 + 1: 100 rounds up to 112, which is bin 8, and 512 is bin 33.
// Past 512 the sizes double, so 513 already costs 1024 bytes.
TEST(SizeClasses, RequestsMapToTheirClassAndBin) {
  struct Case {
    size_t request, size;
    unsigned bin;
  } cases[] = {
      {1, 4, 0},     {4, 4, 0},      {5, 8, 1},       {8, 8, 1},       {9, 16, 2},
      {16, 16, 2},   {17, 32, 3},    {100, 112, 8},   {511, 512, 33},  {512, 512, 33},
      {513, 1024, 34}, {1024, 1024, 34}, {1025, 2048, 35}, {2048, 2048, 35},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(small_class_size(c.request), c.size);
    EXPECT_EQ(size_to_bin(c.request), c.bin);
  }
}

// Every row obeys first_reg_offset + nregs * reg_size == pages * 4096, so the last region ends
// exactly at the end of the run: 140 + 989 * 4 = 4096. mask_nelms is nregs / 32 rounded up, one
// bit a region: 65 regions need 3 words. A change to the run header or to the sizing rule shows up
// here first.
TEST_F(Bins, RunGeometryOfEveryClass) {
  struct Geometry {
    size_t reg_size, pages;
    uint32_t nregs, mask_nelms, first_reg_offset;
  } table[nbins] = {
      {4, 1, 989, 31, 140},    {8, 1, 502, 16, 80},     {16, 1, 253, 8, 48},
      {32, 1, 127, 4, 32},     {48, 1, 84, 3, 64},      {64, 1, 63, 2, 64},
      {80, 1, 50, 2, 96},      {96, 1, 42, 2, 64},      {112, 2, 72, 3, 128},
      {128, 2, 63, 2, 128},    {144, 2, 56, 2, 128},    {160, 1, 25, 1, 96},
      {176, 1, 23, 1, 48},     {192, 3, 63, 2, 192},    {208, 1, 19, 1, 144},
      {224, 3, 54, 2, 192},    {240, 1, 16, 1, 256},    {256, 4, 63, 2, 256},
      {272, 1, 14, 1, 288},    {288, 4, 56, 2, 256},    {304, 2, 26, 1, 288},
      {320, 2, 25, 1, 192},    {336, 5, 60, 2, 320},    {352, 1, 11, 1, 224},
      {368, 1, 11, 1, 48},     {384, 4, 42, 2, 256},    {400, 4, 40, 2, 384},
      {416, 3, 29, 1, 224},    {432, 4, 37, 2, 400},    {448, 7, 63, 2, 448},
      {464, 3, 26, 1, 224},    {480, 1, 8, 1, 256},     {496, 4, 32, 1, 512},
      {512, 8, 63, 2, 512},    {1024, 16, 63, 2, 1024}, {2048, 33, 65, 3, 2048},
  };
  for (unsigned i = 0; i < nbins; i++) {
    SCOPED_TRACE(i);
    const arena_bin_t& bin = arena->bins[i];
    EXPECT_EQ(bin.reg_size, table[i].reg_size);
    EXPECT_EQ(bin.run_size, table[i].pages * pagesize);
    EXPECT_EQ(bin.nregs, table[i].nregs);
    EXPECT_EQ(bin.mask_nelms, table[i].mask_nelms);
    EXPECT_EQ(bin.first_reg_offset, table[i].first_reg_offset);
  }
}

// Exact at every region start; elsewhere the multiply-and-shift may give the
// next index, and the release check (diff == index * size) fails either way.
TEST_F(Bins, RegionIndexIsExactAtRegionsAndRejectsEverythingElse) {
  for (const arena_bin_t& bin : arena->bins) {
    // Goes through every byte offset below the run size, which is more than the regions cover,
    // because the header takes the first part of the run.
    for (size_t diff = 0; diff < bin.run_size; diff++) {
      uint32_t index = region_index(diff, bin.reg_size);
      bool start = diff % bin.reg_size == 0;
      if (start) {
        ASSERT_EQ(index, diff / bin.reg_size) << "size " << bin.reg_size << " diff " << diff;
      } else {
        // A multiple of the region size can never equal an offset that is not one. For size 48 and
        // diff 47 the index may come out as 0 or 1, giving 0 or 48, and neither is 47.
        ASSERT_NE(diff, index * bin.reg_size) << "size " << bin.reg_size << " diff " << diff;
      }
      // Bounds the rounding error to one index too high, which also keeps the product above from
      // wrapping.
      ASSERT_LE(index, diff / bin.reg_size + 1);
    }
  }
}

TEST_F(Bins, RegionsAreAlignedToTheirClassAndZeroedOnRequest) {
  for (size_t size : {4, 8, 16, 48, 112, 464, 496, 512, 1024, 2048}) {
    SCOPED_TRACE(size);
    // Isolates the lowest set bit, the largest power of two that divides the size: 48 and 112 give
    // 16, while 512 gives 512.
    size_t align = size & -size;
    auto* p = static_cast<unsigned char*>(malloc_small(arena, size, zero_fill::no));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(uintptr_t(p) % align, 0u);
    // Leaves non-zero bytes behind, so that if the next request reuses this memory, the zeros must
    // come from zero_fill::yes and not from a fresh mapping.
    memset(p, 0x77, size);
    arena_free(p);
    auto* z = static_cast<unsigned char*>(malloc_small(arena, size, zero_fill::yes));
    ASSERT_NE(z, nullptr);
    for (size_t i = 0; i < size; i++) ASSERT_EQ(z[i], 0) << i;
  }
}

TEST_F(Bins, TheNineHundredNinetiethTinyRegionStartsASecondRun) {
  std::set<void*> regions;
  void* first = malloc_small(arena, 4, zero_fill::no);
  ASSERT_NE(first, nullptr);
  regions.insert(first);
  arena_run_t* run = arena->bins[0].runcur;
  // 140 is the first_reg_offset of the 4-byte class in the geometry table.
  EXPECT_EQ(uintptr_t(first), uintptr_t(run) + 140);
  for (int i = 2; i <= 989; i++) {
    void* p = malloc_small(arena, 4, zero_fill::no);
    // Regions are handed out in ascending address order. The last one, i = 989, starts at 140 +
    // 3952 = 4092 and takes the final 4 bytes of the page.
    ASSERT_EQ(uintptr_t(p), uintptr_t(run) + 140 + 4 * (i - 1));
    regions.insert(p);
  }
  // A run that has just become full stays runcur. The next request, not this one, opens another
  // run, so newruns is still 1 here.
  EXPECT_EQ(run->nfree, 0u);
  EXPECT_EQ(arena->bins[0].stats.newruns, 1u);
  void* next = malloc_small(arena, 4, zero_fill::no);
  EXPECT_NE(arena->bins[0].runcur, run);
  EXPECT_EQ(uintptr_t(next), uintptr_t(arena->bins[0].runcur) + 140);
  EXPECT_EQ(arena->bins[0].stats.newruns, 2u);
  EXPECT_EQ(arena->bins[0].stats.curruns, 2u);
  EXPECT_EQ(arena->stats.allocated_small, 990u * 4);
  EXPECT_EQ(arena->stats.nmalloc_small, 990u);
  // The map entry of a small page holds the run's address with the flag in its low bits, which are
  // free because runs start on a page boundary.
  EXPECT_EQ(MapOf(next).bits, uintptr_t(arena->bins[0].runcur) | CHUNK_MAP_ALLOCATED);
}

TEST_F(Bins, ARunThatRegainsARegionBelowRuncurBecomesRuncur) {
  // With 8 regions a run, the two arrays fill two runs completely and one more allocation opens a
  // third with 7 regions free.
  arena_bin_t& bin = arena->bins[size_to_bin(480)];  // 8 regions a run
  void* low[8];
  for (void*& p : low) p = malloc_small(arena, 480, zero_fill::no);
  arena_run_t* lowRun = bin.runcur;
  void* high[8];
  for (void*& p : high) p = malloc_small(arena, 480, zero_fill::no);
  arena_run_t* highRun = bin.runcur;
  void* top = malloc_small(arena, 480, zero_fill::no);
  arena_run_t* topRun = bin.runcur;
  // The expectations below depend on this address order, since the bin prefers the lowest run.
  ASSERT_LT(lowRun, highRun);
  ASSERT_LT(highRun, topRun);

  // A full run below runcur becomes runcur; a non-full runcur goes to `runs`.
  arena_free(high[3]);
  EXPECT_EQ(bin.runcur, highRun);
  EXPECT_EQ(bin.runs.first(), &MapOf(topRun));
  arena_free(low[5]);
  EXPECT_EQ(bin.runcur, lowRun);
  // highRun has one region free, so it is kept in `runs`, ahead of topRun by address.
  EXPECT_EQ(bin.runs.first(), &MapOf(highRun));
  EXPECT_EQ(bin.runs.last(), &MapOf(topRun));
  EXPECT_EQ(malloc_small(arena, 480, zero_fill::no), low[5]);
  // runcur full: the lowest run of `runs` serves next.
  EXPECT_EQ(malloc_small(arena, 480, zero_fill::no), high[3]);
  EXPECT_EQ(bin.runcur, highRun);
  // Counts the one allocation that took its run from `runs`; the two switches made by arena_free
  // above are not reruns.
  EXPECT_EQ(bin.stats.reruns, 1u);
  // The full runcur is dropped for a lower run...
  arena_free(low[0]);
  EXPECT_EQ(bin.runcur, lowRun);
  // highRun was full when it was replaced, so it has nothing to offer and is absent from `runs`.
  EXPECT_EQ(bin.runs.first(), &MapOf(topRun));
  // ...and a full run above runcur that regains a region goes into `runs`.
  arena_free(high[0]);
  EXPECT_EQ(bin.runcur, lowRun);
  EXPECT_EQ(bin.runs.first(), &MapOf(highRun));
  EXPECT_EQ(bin.runs.last(), &MapOf(topRun));
  (void)top;
}

TEST_F(Bins, ReleasedRegionReadsAsFillBytesAndAnEmptyRunGoesBackDirty) {
  auto* a = static_cast<unsigned char*>(malloc_small(arena, 100, zero_fill::no));
  auto* b = static_cast<unsigned char*>(malloc_small(arena, 100, zero_fill::no));
  ASSERT_TRUE(a && b);
  arena_run_t* run = arena->bins[size_to_bin(100)].runcur;
  // Writes 112 bytes, not the 100 requested: the whole region belongs to the caller, and the
  // release fill below must cover all of it.
  memset(a, 1, 112);
  memset(b, 2, 112);
  arena_free(a);
  for (int i = 0; i < 112; i++) ASSERT_EQ(a[i], 0xe5);
  for (int i = 0; i < 112; i++) ASSERT_EQ(b[i], 2);
  EXPECT_EQ(arena->stats.allocated_small, 112u);
  // The run still holds b, so none of its pages have gone back to the arena yet.
  EXPECT_EQ(arena->dirty_npages, 0u);

  arena_free(b);
  // Reads the header of a run already given back, which works because its dirty pages stay mapped.
  EXPECT_EQ(run->magic, 0u);
  EXPECT_EQ(arena->bins[size_to_bin(100)].runcur, nullptr);
  EXPECT_EQ(arena->bins[size_to_bin(100)].stats.curruns, 0u);
  // A run of the 112-byte class is 2 pages long, and both are counted as dirty.
  EXPECT_EQ(arena->dirty_npages, 2u);
  EXPECT_EQ(arena->stats.ndalloc_small, 2u);
  EXPECT_EQ(arena->stats.allocated_small, 0u);
}

// Checks the fault address as well as the signal, so that a stray access elsewhere that also
// raises SIGSEGV does not pass for a deliberate stop.
void ExpectCrashAtZero(const quenda::testing::ChildResult& r) {
  EXPECT_TRUE(r.signaled);
  EXPECT_EQ(r.signal, SIGSEGV);
  EXPECT_TRUE(r.faulted);
  EXPECT_EQ(r.faultAddress, 0u);
  EXPECT_EQ(r.crashReason, "(null)");
}

TEST_F(Bins, BadReleasesStopTheProcess) {
  // The first region of a fresh run, at offset 64 for this class, so p - 64 below is the start of
  // the run itself. The bad releases happen in child processes, which leaves p and other allocated
  // here for the next case.
  char* p = static_cast<char*>(malloc_small(arena, 64, zero_fill::no));
  void* other = malloc_small(arena, 64, zero_fill::no);
  ASSERT_TRUE(p && other);
  // Released twice, with the run still holding another region.
  ExpectCrashAtZero(quenda::testing::RunInChild([&] {
    arena_free(p);
    arena_free(p);
  }));
  // Released twice after its run went back to the arena.
  ExpectCrashAtZero(quenda::testing::RunInChild([&] {
    arena_free(p);
    arena_free(other);
    arena_free(p);
  }));
  // One byte past the region's start.
  ExpectCrashAtZero(quenda::testing::RunInChild([&] { arena_free(p + 1); }));
  // An address in the run header, before the first region.
  ExpectCrashAtZero(quenda::testing::RunInChild([&] { arena_free(p - 64); }));
}

}  // namespace
