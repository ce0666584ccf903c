// The heap check and the heap map in the installed executable's whole
// process: the stand-in engine's workloads leave a heap the check finds
// consistent, and `heap map` writes a well-formed picture with a row per
// arena chunk; bad arguments are refused with the command's usage.
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "launcher/tests/InstalledTree.h"

using quenda::testing::InstalledTree;
using quenda::testing::RunResult;

namespace {

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST(HeapInspectionExecutable, WorkloadsLeaveAConsistentHeapAndTheMapDrawsEveryChunk) {
  InstalledTree tree;
  std::string svg = tree.Path("heap.svg");
  RunResult r = tree.Run({"-plxshell", "heap check", "heap keep malloc 4M 48", "heap keep calloc 2M 700",
                          "heap keep malloc 8M 24K", "heap keep new 1M 200", "heap keep malloc 6M 3M",
                          "sha1 abc", "lz4 'hello hello hello'", "decimal 0.1 + 0.2", "stats", "heap check",
                          "heap map " + svg});
  ASSERT_EQ(r.exitCode, 0) << r.standardError;
  EXPECT_EQ(Count(r.standardOutput, "heap: consistent\n"), 2u) << r.standardOutput;
  size_t at = r.standardOutput.find("heap: map of ");
  ASSERT_NE(at, std::string::npos) << r.standardOutput;
  size_t chunks = strtoul(r.standardOutput.c_str() + at + 13, nullptr, 10);
  EXPECT_GT(chunks, 10u);

  std::string text = quenda::testing::ReadFile(svg);
  std::string parse = "python3 -c 'import sys, xml.etree.ElementTree as E; E.parse(sys.argv[1])' " + svg;
  EXPECT_EQ(system(parse.c_str()), 0);
  // A row per chunk, led by its address; then the huge allocation kept and
  // the ranges cached.
  EXPECT_NE(text.find("Heap map: " + std::to_string(chunks) + " arena chunks, 1 huge allocation"), std::string::npos)
      << text.substr(0, 600);
  EXPECT_GE(Count(text, "class=\"addr\""), chunks + 1);

  RunResult bad = tree.Run({"-plxshell", "heap map"});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_NE(bad.standardError.find("heap check | heap map FILE.svg"), std::string::npos) << bad.standardError;
  RunResult unwritable = tree.Run({"-plxshell", "heap map " + tree.Path("no-such-folder/heap.svg")});
  EXPECT_EQ(unwritable.exitCode, 1);
  EXPECT_NE(unwritable.standardError.find("No such file or directory"), std::string::npos) << unwritable.standardError;
}

}  // namespace
