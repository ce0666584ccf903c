// The executable's whole process on the allocator: allocations made by the
// stand-in engine's libstdc++ and by libc itself show in jemalloc_stats,
// options reach it through MALLOC_OPTIONS, and option P writes the report at
// exit.
#include <stdlib.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/tests/InstalledTree.h"

using quenda::testing::InstalledTree;
using quenda::testing::RunResult;

namespace {

// The "name: value" lines of each `stats` command's output, in order.
std::vector<std::map<std::string, std::string>> StatsRecords(const std::string& output) {
  std::vector<std::map<std::string, std::string>> records;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    if (name == "abort on error") records.emplace_back();
    if (!records.empty()) records.back()[name] = line.substr(colon + 2);
  }
  return records;
}

size_t Number(const std::map<std::string, std::string>& record, const char* name) {
  auto it = record.find(name);
  return it == record.end() ? 0 : size_t(strtoul(it->second.c_str(), nullptr, 0));
}

class Executable : public ::testing::Test {
 protected:
  InstalledTree tree;
};

}  // namespace

TEST_F(Executable, LibraryAllocationsGoThroughTheAllocator) {
  // The first command's output takes standard output's buffer: the second
  // is the baseline.
  RunResult r = tree.Run({"-plxshell", "stats", "stats", "stats string 500000", "stats file", "stats"});
  ASSERT_EQ(r.exitCode, 0) << r.standardError;
  auto records = StatsRecords(r.standardOutput);
  ASSERT_EQ(records.size(), 5u) << r.standardOutput;
  EXPECT_GT(Number(records[0], "allocated"), 0u);
  EXPECT_GT(Number(records[0], "mapped"), Number(records[0], "allocated"));
  EXPECT_EQ(Number(records[0], "arenas"), 1u);
  EXPECT_EQ(records[0].at("option flags"), "0 1 0 0 0 0");
  size_t baseline = Number(records[1], "allocated");
  // A std::string held by the engine (libstdc++'s operator new), and a FILE
  // opened and read (libc's own allocations: the FILE and its buffer).
  EXPECT_GE(Number(records[2], "allocated"), baseline + 500000);
  EXPECT_GE(Number(records[3], "allocated"), baseline + 1024);
  EXPECT_EQ(Number(records[4], "allocated"), baseline);
}

TEST_F(Executable, OptionsFromTheEnvironment) {
  RunResult r = tree.Run({"-plxshell", "stats"}, {"MALLOC_OPTIONS=3NffXA"});
  ASSERT_EQ(r.exitCode, 0) << r.standardError;
  auto records = StatsRecords(r.standardOutput);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(Number(records[0], "arenas"), 8u);
  EXPECT_EQ(Number(records[0], "dirty page limit"), 64u);
  EXPECT_EQ(Number(records[0], "abort on error"), 1u);
  EXPECT_EQ(r.standardError, "<jemalloc>: (malloc) Unsupported character in malloc options: 'X'\n");
}

TEST_F(Executable, OptionPWritesTheReportAtExit) {
  RunResult r = tree.Run({"-plxshell", "sha1 abc"}, {"MALLOC_OPTIONS=P"});
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.standardOutput, "a9993e364706816aba3e25717850c26c9cd0d89d\n");
  const std::string& report = r.standardError;
  const char kHead[] =
      "___ Begin malloc statistics ___\n"
      "Assertions disabled\n"
      "Boolean MALLOC_OPTIONS: aCjPz\n"
      "Max arenas: 1\n"
      "Pointer size: 4\n"
      "Quantum size: 16\n"
      "Max small size: 512\n"
      "Max dirty pages per arena: 256\n"
      "Chunk size: 1048576 (2^20)\n"
      "Allocated: ";
  ASSERT_EQ(report.compare(0, sizeof kHead - 1, kHead), 0) << report;
  EXPECT_NE(report.find("\nhuge: nmalloc      ndalloc    allocated\n"), std::string::npos);
  EXPECT_NE(report.find("\n\narenas[0]:\ndirty: "), std::string::npos);
  EXPECT_NE(report.find("\nbins:     bin   size regs pgs  requests   newruns    reruns maxruns curruns\n"),
            std::string::npos);
  EXPECT_EQ(report.find("arenas[1]"), std::string::npos);
  const std::string kEnd = "--- End malloc statistics ---\n";
  ASSERT_GE(report.size(), kEnd.size());
  EXPECT_EQ(report.substr(report.size() - kEnd.size()), kEnd);

  RunResult quiet = tree.Run({"-plxshell", "sha1 abc"}, {"MALLOC_OPTIONS=Pp"});
  EXPECT_EQ(quiet.standardError, "");
}
