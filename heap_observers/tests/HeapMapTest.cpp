// The heap map of a known heap on an arena of the test's own: a fresh arena
// after allocations of known sizes has exactly the expected page states, run
// starts and fill, huge allocations and cached ranges, and totals; the
// snapshot reads back and its picture has one row per chunk.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "heap_observers/HeapMapInternal.h"
#include "heap_observers/HeapMapPicture.h"
#include "memory/tests/CoreFixture.h"

namespace {

using HeapMap = memory_test::CoreTest;

std::string Snapshot(arena_t* arena) {
  FILE* file = tmpfile();
  arena_t* arenas[] = {arena};
  EXPECT_EQ(write_heap_map(fileno(file), {arenas, 1}), 0);
  std::string text;
  rewind(file);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, file)) > 0) text.append(buf, n);
  fclose(file);
  return text;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST_F(HeapMap, AFreshArenaAfterKnownAllocationsHasExactlyThePagesExpected) {
  // One 16-byte region (bin 2, a run of its own); large runs of 3, 1 and 2
  // pages, the 1-page run released and purged by a sweep of everything, then
  // the 3-page run released (dirty); a huge allocation and a cached range.
  const arena_bin_t& bin = arena->bins[size_to_bin(16)];
  const size_t runPages = bin.run_size / pagesize;
  ASSERT_NE(malloc_small(arena, 16, zero_fill::no), nullptr);
  void* a = malloc_large(arena, 3 * pagesize, zero_fill::no);
  void* b = malloc_large(arena, pagesize, zero_fill::no);
  void* c = malloc_large(arena, 2 * pagesize, zero_fill::no);
  ASSERT_TRUE(a && b && c);
  arena_free(b);
  purge_arena(arena, purge_extent::all);
  arena_free(a);
  void* huge = huge_alloc(chunksize + 1, chunksize, zero_fill::no);
  void* cached = huge_alloc(chunksize, chunksize, zero_fill::no);
  ASSERT_TRUE(huge && cached);
  huge_free(cached);

  std::string text = Snapshot(arena);
  quenda::HeapMapSnapshot map;
  ASSERT_TRUE(quenda::ParseHeapMap(text, &map)) << text;
  ASSERT_EQ(map.chunks.size(), 1u);
  const quenda::HeapMapChunk& chunk = map.chunks[0];
  EXPECT_EQ(chunk.address, reinterpret_cast<uintptr_t>(chunk_of<void>(a)));
  EXPECT_EQ(chunk.arena, 0u);
  const size_t rest = chunk_npages - 1 - runPages - 6;
  EXPECT_EQ(chunk.states, "H" + std::string(runPages, '2') + "DDD" + "M" + "LL" + std::string(rest, 'F'));
  // The released 3-page run merged with the purged page after it.
  EXPECT_EQ(chunk.starts, "|" + ("|" + std::string(runPages - 1, '.')) + "|..." + "|." + "|" +
                              std::string(rest - 1, '.'));
  EXPECT_EQ(chunk.fill, "-" + std::string(runPages, '0') + std::string(chunk_npages - 1 - runPages, '-'));
  ASSERT_EQ(map.huge.size(), 1u);
  EXPECT_EQ(map.huge[0].address, reinterpret_cast<uintptr_t>(huge));
  EXPECT_EQ(map.huge[0].bytes, chunksize + pagesize);
  ASSERT_EQ(map.cached.size(), 1u);
  EXPECT_EQ(map.cached[0].address, reinterpret_cast<uintptr_t>(cached));
  EXPECT_EQ(map.cached[0].bytes, chunksize);
  EXPECT_EQ(map.arenaAllocated, 16u + 2 * pagesize);
  EXPECT_EQ(map.allocated, 16u + 2 * pagesize + chunksize + pagesize);
  EXPECT_EQ(map.dirty, 3 * pagesize);
  EXPECT_EQ(map.committed, (1 + runPages + 3 + 2) * pagesize);
  EXPECT_EQ(map.mapped, chunksize + 2 * chunksize + allocator_state.meta_mapped);

  // The picture: a well-formed document (parsed by Python's XML parser)
  // with one row of cells per chunk, each led by the chunk's address.
  std::string svg = quenda::HeapMapSvg(map);
  char path[] = "/tmp/heap-map-test-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, svg.data(), svg.size()), ssize_t(svg.size()));
  close(fd);
  std::string parse = std::string("python3 -c 'import sys, xml.etree.ElementTree as E; E.parse(sys.argv[1])' ") + path;
  EXPECT_EQ(system(parse.c_str()), 0) << svg;
  unlink(path);
  char address[16];
  snprintf(address, sizeof address, "0x%08lx", static_cast<unsigned long>(chunk.address));
  EXPECT_EQ(Count(svg, std::string(">") + address + "<"), 1u);
  EXPECT_EQ(Count(svg, "class=\"addr\""), map.chunks.size() + map.huge.size() + map.cached.size());
}

TEST(HeapMapText, WhatIsNotASnapshotIsRefused) {
  quenda::HeapMapSnapshot map;
  EXPECT_FALSE(quenda::ParseHeapMap("", &map));
  EXPECT_FALSE(quenda::ParseHeapMap("heap map 1\n", &map));  // no totals
  EXPECT_FALSE(quenda::ParseHeapMap("heap map 1\nchunk 0x100000 arena 0 HF | -\ntotals mapped 0 committed 0 "
                                    "dirty 0 allocated 0 arena-allocated 0\n",
                                    &map));
  EXPECT_TRUE(quenda::ParseHeapMap("heap map 1\ntotals mapped 0 committed 0 dirty 0 allocated 0 arena-allocated 0\n",
                                   &map));
}

}  // namespace
