// Statistics on an arena of the test's own (the program keeps libc's malloc
// for itself): the record's figures after known allocations, its layout, and
// the report's exact lines.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "memory/AllocatorInternal.h"
#include "memory/Stats.h"

namespace {

// Points the allocator's global arena slots and message hook at the test's own, makes a few
// allocations of known size, and compares the results of jemalloc_stats and print_stats with
// figures worked out by hand. SetUp installs the replacements and TearDown puts the saved ones
// back. Record feeds the numeric tests, while the report tests read the text that CaptureMessage
// gathers in this string, emptied for each test.
std::string sOutput;

void CaptureMessage(const char* a, const char* b, const char* c, const char* d) {
  sOutput.append(a).append(b).append(c).append(d);
}

// A fresh chunk source and one fresh arena in slot 0 of a slot array of the
// test's own; messages go to sOutput.
class Stats : public ::testing::Test {
 protected:
  void SetUp() override {
    chunk_source_init();
    ASSERT_TRUE(chunk_registry_init());
    arena = arena_create();
    ASSERT_NE(arena, nullptr);
    savedSlots_ = allocator_state.arena_slots;
    savedCount_ = allocator_state.max_arenas;
    slots_[0] = arena;
    allocator_state.arena_slots = slots_;
    // A single slot is why the report shows "Max arenas: 1" and one arenas[0] section.
    allocator_state.max_arenas = 1;
    savedMessage_ = _malloc_message;
    _malloc_message = CaptureMessage;
    sOutput.clear();
  }
  // The slot array is a member of the fixture, so a pointer to it left in allocator_state would
  // dangle. Switching the print option off lets the next test start silent, as ReportLines
  // expects.
  void TearDown() override {
    allocator_state.arena_slots = savedSlots_;
    allocator_state.max_arenas = savedCount_;
    _malloc_message = savedMessage_;
    allocator_state.print_stats_on_exit = false;
  }

  jemalloc_stats_record Record() {
    jemalloc_stats_record r;
    // The fill exposes bytes that jemalloc_stats doesn't write; RecordLayoutAndSettings expects
    // 0xaa still in byte 7.
    memset(&r, 0xaa, sizeof r);
    jemalloc_stats(&r);
    return r;
  }

  arena_t* arena = nullptr;

 private:
  arena_t* slots_[1] = {};
  arena_t** savedSlots_ = nullptr;
  size_t savedCount_ = 0;
  malloc_message_t savedMessage_ = nullptr;
};

}  // namespace

TEST_F(Stats, RecordLayoutAndSettings) {
  jemalloc_stats_record r = Record();
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&r);
  const uint8_t expectedFlags[8] = {0, 0, 1, 0, 0, 0, 0, 0xaa};  // byte 7 is left alone
  EXPECT_EQ(memcmp(bytes, expectedFlags, 8), 0);
  const uint32_t expectedWords[] = {1, 0xffffffff, 16, 512, 1044480, 1048576, 256};
  // Reads the words at offsets 8 to 32 by position, so a moved or resized field fails even though
  // its name still compiles.
  for (size_t i = 0; i < 7; i++) {
    uint32_t word;
    memcpy(&word, bytes + 8 + 4 * i, 4);
    EXPECT_EQ(word, expectedWords[i]) << "offset " << 8 + 4 * i;
  }

  // With no arena allocation yet: only metadata is mapped.
  EXPECT_EQ(r.mapped, allocator_state.meta_mapped);
  EXPECT_EQ(r.allocated, 0u);
  EXPECT_EQ(r.metadata_bytes, allocator_state.meta_committed);
}

TEST_F(Stats, OneSmallAllocationInAFreshArena) {
  ASSERT_NE(malloc_small(arena, 100, zero_fill::no), nullptr);
  jemalloc_stats_record r = Record();
  // 100 rounds up to 112, the next multiple of 16. The run holds 72 such regions: 128 header bytes
  // + 72 * 112 = 8192, two pages.
  EXPECT_EQ(r.allocated, 112u);
  EXPECT_EQ(r.bin_free_bytes, 7952u);  // the other 71 regions of the first 112-byte run
  // Metadata, the run header area and the chunk header.
  EXPECT_EQ(r.metadata_bytes, allocator_state.meta_committed + 128 + 4096);
  EXPECT_EQ(r.idle_committed, 0u);
  EXPECT_EQ(r.dirty_bytes, 0u);
  EXPECT_EQ(r.mapped, chunksize + allocator_state.meta_mapped);
}

TEST_F(Stats, HugeAndDirtyBytes) {
  void* large = malloc_large(arena, 8192, zero_fill::no);
  void* huge = huge_alloc(5000000, chunksize, zero_fill::no);
  ASSERT_NE(large, nullptr);
  ASSERT_NE(huge, nullptr);
  jemalloc_stats_record r = Record();
  // 5000000 bytes take 1221 pages of 4096, or 5001216 bytes; four chunks hold only 4194304, so
  // five are mapped beside the arena's one.
  EXPECT_EQ(r.allocated, 8192u + 5001216u);
  EXPECT_EQ(r.mapped, chunksize + 5 * chunksize + allocator_state.meta_mapped);

  arena_free(large);
  r = Record();
  EXPECT_EQ(r.allocated, 5001216u);
  // The two freed pages leave the allocated figure but stay with the arena as dirty ones.
  EXPECT_EQ(r.dirty_bytes, 8192u);
  EXPECT_EQ(r.idle_committed, 0u);
  huge_free(huge);
  EXPECT_EQ(Record().allocated, 0u);
}

TEST_F(Stats, ReportLines) {
  print_stats();
  EXPECT_EQ(sOutput, "");  // option P off

  // Each size lands in a bin of its own, giving five requests and 4 + 8 + 16 + 64 + 96 = 188
  // bytes; unused bins collapse into ranges such as [3..4].
  for (size_t size : {4, 8, 16, 64, 96})
    ASSERT_NE(malloc_small(arena, size, zero_fill::no), nullptr);
  void* large = malloc_large(arena, 3000, zero_fill::no);
  ASSERT_NE(large, nullptr);
  arena_free(large);  // one dirty page

  allocator_state.print_stats_on_exit = true;
  print_stats();
  std::string expected =
      "___ Begin malloc statistics ___\n"
      "Assertions disabled\n"
      "Boolean MALLOC_OPTIONS: aCjPz\n"
      "Max arenas: 1\n"
      "Pointer size: 4\n"
      "Quantum size: 16\n"
      "Max small size: 512\n"
      "Max dirty pages per arena: 256\n"
      "Chunk size: 1048576 (2^20)\n"
      "Allocated: 188, mapped: " + std::to_string(chunksize + allocator_state.meta_mapped) + "\n"
      "huge: nmalloc      ndalloc    allocated\n"
      "            0            0            0\n"
      "\n"
      "arenas[0]:\n"
      "dirty: 1 page dirty, 0 sweeps, 0 madvises, 0 pages purged\n"
      "            allocated      nmalloc      ndalloc\n"
      "small:            188            5            0\n"
      "large:              0            1            1\n"
      "total:            188            6            1\n"
      "mapped:       1048576\n"
      "bins:     bin   size regs pgs  requests   newruns    reruns maxruns curruns\n"
      "            0 T    4  989   1         1         1         0       1       1\n"
      "            1 T    8  502   1         1         1         0       1       1\n"
      "            2 Q   16  253   1         1         1         0       1       1\n"
      "[3..4]\n"
      "            5 Q   64   63   1         1         1         0       1       1\n"
      "[6]\n"
      "            7 Q   96   42   1         1         1         0       1       1\n"
      "[8..35]\n"
      "--- End malloc statistics ---\n";
  EXPECT_EQ(sOutput, expected);
}

TEST_F(Stats, PluralsAndTheLastBin) {
  void* last = malloc_small(arena, 2048, zero_fill::no);
  ASSERT_NE(last, nullptr);
  // Counters are set by hand to get singular and plural wording into one line.
  arena->dirty_npages = 2;
  arena->stats.nsweep = 1;
  arena->stats.nmadvise = 3;
  arena->stats.purged = 1;
  allocator_state.print_stats_on_exit = true;
  print_stats();
  arena->dirty_npages = 0;
  EXPECT_NE(sOutput.find("dirty: 2 pages dirty, 1 sweep, 3 madvises, 1 page purged\n"),
            std::string::npos);
  EXPECT_NE(sOutput.find("[0..34]\n           35 S 2048   65  33         1"), std::string::npos)
      << sOutput;
  // Bin 35 is in use and is the last, so no range of unused bins may follow it.
  EXPECT_EQ(sOutput.find("[35]"), std::string::npos);
}
