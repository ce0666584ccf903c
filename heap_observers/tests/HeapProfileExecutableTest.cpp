// The heap profile of the installed executable's whole process: known
// amounts allocated by known functions of the stand-in engine (its shell's
// `heap keep`) are found in the profile written at exit, estimated within
// 10 %, told apart by their frames; google-pprof names them; the shell's
// `heap` commands show and write the profile.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "heap_observers/HeapProfileReader.h"
#include "launcher/tests/InstalledTree.h"

using quenda::testing::InstalledTree;
using quenda::testing::RunResult;

namespace {

// The output of a shell command line.
std::string CommandOutput(const std::string& command) {
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
    pclose(pipe);
  }
  return output;
}

struct Range {
  uintptr_t start = 0, end = 0;
};

// Where the function of that demangled name lies in the process that wrote
// the profile: its symbol in `library` (nm) moved by the library's load
// address (the start of its mapping at file offset 0).
Range FunctionRange(const quenda::HeapProfileText& profile, const std::string& library,
                    const std::string& name) {
  Range range;
  std::istringstream maps(profile.mappedLibraries);
  std::string line;
  uintptr_t base = 0;
  while (std::getline(maps, line)) {
    unsigned long start, offset;
    char path[4096] = "";
    if (sscanf(line.c_str(), "%lx-%*x %*s %lx %*s %*s %4095s", &start, &offset, path) == 3 &&
        offset == 0 && library == path) {
      base = start;
      break;
    }
  }
  std::istringstream symbols(CommandOutput("nm -C -S --defined-only '" + library + "'"));
  while (std::getline(symbols, line)) {
    unsigned long value, size;
    int used = 0;
    if (sscanf(line.c_str(), "%lx %lx %*c %n", &value, &size, &used) == 2 && line.substr(size_t(used)) == name) {
      range.start = base + value;
      range.end = range.start + size;
    }
  }
  return range;
}

struct Site {
  double liveBytes = 0, liveCount = 0, totalBytes = 0;
};

// Estimates of the stacks whose first frame lies in `function`.
Site EstimateAt(const quenda::HeapProfileText& profile, Range function) {
  Site site;
  for (const auto& stack : profile.stacks) {
    if (stack.frames.empty() || stack.frames[0] <= function.start || stack.frames[0] > function.end) continue;
    site.liveBytes += quenda::EstimatedLiveBytes(stack.counts, profile.rate);
    site.liveCount += quenda::EstimatedLiveCount(stack.counts, profile.rate);
    site.totalBytes += quenda::EstimatedTotalBytes(stack.counts, profile.rate);
  }
  return site;
}

class HeapProfileExecutable : public ::testing::Test {
 protected:
  std::string ProfilePath() const { return tree.Path("quenda.heap"); }
  InstalledTree tree;
};

}  // namespace

TEST_F(HeapProfileExecutable, KnownSitesAreEstimatedWithinTenPercent) {
  // 64 MiB in 64 KiB blocks from one function, 8 MiB in 100-byte blocks
  // from another, half of each released. At the default rate the small
  // blocks would give about ten samples; one sample per KiB gives thousands,
  // enough for an estimate within a few per cent.
  RunResult r = tree.Run({"-plxshell", "heap keep malloc 64M 64K", "heap keep calloc 8M 100"},
                         {"QUENDA_HEAP_PROFILE=" + ProfilePath(), "QUENDA_HEAP_PROFILE_RATE=1024"});
  ASSERT_EQ(r.exitCode, 0) << r.standardError;
  quenda::HeapProfileText profile;
  ASSERT_TRUE(quenda::ReadHeapProfile(ProfilePath(), &profile));
  EXPECT_EQ(profile.rate, 1024u);

  std::string engine = tree.Path("libbrel.so");
  Range withMalloc = FunctionRange(profile, engine, "standin::KeepWithMalloc(unsigned int, unsigned int)");
  Range withCalloc = FunctionRange(profile, engine, "standin::KeepWithCalloc(unsigned int, unsigned int)");
  ASSERT_NE(withMalloc.start, 0u);
  ASSERT_NE(withCalloc.start, 0u);

  const double kLarge = 32 << 20;                  // 512 of 1024 blocks kept
  const double kSmall = double((8 << 20) / 100 / 2) * 100;  // 41943 of 83886
  Site large = EstimateAt(profile, withMalloc);
  Site small = EstimateAt(profile, withCalloc);
  EXPECT_NEAR(large.liveBytes, kLarge, kLarge / 10);
  EXPECT_NEAR(large.liveCount, 512, 51);
  EXPECT_NEAR(large.totalBytes, 2 * kLarge, 2 * kLarge / 10);
  EXPECT_NEAR(small.liveBytes, kSmall, kSmall / 10);
  EXPECT_NEAR(small.liveCount, kSmall / 100, kSmall / 1000);
  EXPECT_NEAR(small.totalBytes, 2 * kSmall, 2 * kSmall / 10);
}

TEST_F(HeapProfileExecutable, PprofNamesTheSites) {
  if (CommandOutput("command -v google-pprof").empty()) {
    GTEST_SKIP() << "google-pprof is not installed (Debian package google-perftools; "
                    "scripts/setup.sh installs it)";
  }
  RunResult r = tree.Run({"-plxshell", "heap keep malloc 64M 64K", "heap keep calloc 32M 100"},
                         {"QUENDA_HEAP_PROFILE=" + ProfilePath()});
  ASSERT_EQ(r.exitCode, 0) << r.standardError;
  std::string text =
      CommandOutput("google-pprof --text '" + tree.executable() + "' '" + ProfilePath() + "' 2>&1");
  EXPECT_NE(text.find("Adjusting heap profiles for 1-in-524288 sampling rate"), std::string::npos) << text;
  EXPECT_NE(text.find("standin::KeepWithMalloc"), std::string::npos) << text;
  EXPECT_NE(text.find("standin::KeepWithCalloc"), std::string::npos) << text;
  EXPECT_NE(text.find("quenda::LauncherMain"), std::string::npos) << text;
}

TEST_F(HeapProfileExecutable, ShellCommands) {
  std::string onDemand = tree.Path("on-demand.heap");
  RunResult r = tree.Run({"-plxshell", "heap keep malloc 16M 64K", "heap", "heap profile " + onDemand},
                         {"QUENDA_HEAP_PROFILE=" + ProfilePath(), "QUENDA_HEAP_PROFILE_RATE=4096"});
  ASSERT_EQ(r.exitCode, 0) << r.standardError;
  // The largest site first, named by the engine's exported symbol.
  const std::string& out = r.standardOutput;
  EXPECT_EQ(out.compare(0, 12, "heap: about "), 0) << out;
  size_t firstSite = out.find(" MiB in 128 blocks\n    #01: standin::KeepWithMalloc(unsigned int, unsigned int)[libbrel.so +0x");
  EXPECT_NE(firstSite, std::string::npos) << out;
  EXPECT_NE(out.find("heap: profile written to " + onDemand + "\n"), std::string::npos) << out;
  quenda::HeapProfileText profile;
  EXPECT_TRUE(quenda::ReadHeapProfile(onDemand, &profile));

  // Off without the variable; a bad rate is reported and the default used.
  RunResult off = tree.Run({"-plxshell", "heap"});
  EXPECT_EQ(off.exitCode, 1);
  EXPECT_EQ(off.standardError, "heap: the heap profile is off (start quenda with QUENDA_HEAP_PROFILE=FILE)\n");
  RunResult badRate = tree.Run({"-plxshell", "args"},
                               {"QUENDA_HEAP_PROFILE=" + ProfilePath(), "QUENDA_HEAP_PROFILE_RATE=12k"});
  EXPECT_EQ(badRate.standardError,
            "<jemalloc>: (malloc) Invalid QUENDA_HEAP_PROFILE_RATE: '12k' (not a number of bytes "
            "from 1 to 4294967295; 524288 is used)\n");
  ASSERT_TRUE(quenda::ReadHeapProfile(ProfilePath(), &profile));
  EXPECT_EQ(profile.rate, 524288u);
}
