// Process creation time and uptime: parsing stat files, the tick arithmetic
// of the uptime thread, and how ProcessCreation chooses, caches and falls
// back to the first stamp of the process.
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "testsupport/ChildProcess.h"
#include "time/ProcessUptime.h"
#include "time/TimeStamp.h"

namespace fs = std::filesystem;
using quenda::TimeStamp;
using quenda::time_internal::ReadStartTicks;
using quenda::time_internal::SetUptimeSourcesForTesting;
using quenda::time_internal::UptimeSources;

namespace {

// A stat line as the kernel writes it: fields 1 to 21, the start time as
// field 22, and a few of the fields that follow.
std::string StatLine(const std::string& name, const std::string& start) {
  return "4242 (" + name + ") S 1 4242 4242 0 -1 4194560 120 0 0 0 3 1 0 0 20 0 1 0 " + start +
         " 12345678 300 4294967295 134512640\n";
}
std::string StatLine(const std::string& name, uint64_t start) {
  return StatLine(name, std::to_string(start));
}

const char kWithoutField22[] = "4242 (quenda) S 1 4242 4242 0 -1 4194560 120 0 0 0 3 1 0 0 20 0 1 0\n";

class StatFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/uptime-test-XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  void TearDown() override {
    SetUptimeSourcesForTesting(nullptr);
    fs::remove_all(dir_);
  }
  // Writes `contents` to a file in the test's folder; returns its path.
  std::string Write(const std::string& name, const std::string& contents) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }
  // The uptime thread reads `processStat` and `threadStat` at `rate` ticks
  // per second.
  void UseSources(long (*rate)(), const std::string& processStat, const std::string& threadStat) {
    processPath_ = Write("process", processStat);
    threadPath_ = Write("thread", threadStat);
    sources_ = {rate, processPath_.c_str(), threadPath_.c_str()};
    SetUptimeSourcesForTesting(&sources_);
  }

  std::string dir_, processPath_, threadPath_;
  UptimeSources sources_ = {};
};

long Hz100() { return 100; }
long Hz1000() { return 1000; }
long NoTicks() { return 0; }

}  // namespace

using ReadStartTicksTest = StatFiles;

TEST_F(ReadStartTicksTest, FindsField22AfterTheLastParenthesis) {
  struct {
    const char* what;
    std::string contents;
    uint64_t expected;
  } cases[] = {
      {"plain name", StatLine("quenda", 1234), 1234},
      {"name with ') ' inside", StatLine("a) b", 1234), 1234},
      {"name that looks like fields",
       StatLine("x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 99", 1234), 1234},
      {"start beyond 32 bits", StatLine("quenda", 5000000000ull), 5000000000ull},
      {"missing field 22", kWithoutField22, 0},
      {"field 22 not a number", StatLine("quenda", "x"), 0},
      {"no parenthesis", "4242 quenda S 1 4242 4242 0 -1 4194560 120 0 0 0 3 1 0 0 20 0 1 0 99\n", 0},
      {"text ends at the parenthesis", "4242 (quenda)", 0},
      // The fields behind a NUL are not part of the text and are not read.
      {"fields after the end of the text",
       std::string("4242 (quenda)\0S", 15) + StatLine("", 1234).substr(9), 0},
      {"empty file", "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadStartTicks(Write("stat", c.contents).c_str()), c.expected) << c.what;
  }
  EXPECT_EQ(ReadStartTicks((dir_ + "/absent").c_str()), 0u);
  EXPECT_GT(ReadStartTicks("/proc/self/stat"), 0u);
}

using ComputeProcessUptimeTest = StatFiles;

TEST_F(ComputeProcessUptimeTest, TickDifferenceInMicroseconds) {
  struct {
    const char* what;
    long (*rate)();
    std::string process, thread;
    uint64_t expected;
  } cases[] = {
      {"250 ticks at 100 Hz", Hz100, StatLine("a) b", 1000), StatLine("a) b", 1250), 2500000},
      {"one tick at 1000 Hz", Hz1000, StatLine("q", 7), StatLine("q", 8), 1000},
      {"no clock-tick rate", NoTicks, StatLine("q", 1000), StatLine("q", 1250), 0},
      {"thread start unknown", Hz100, StatLine("q", 1000), kWithoutField22, 0},
      {"process start unknown", Hz100, kWithoutField22, StatLine("q", 1250), 0},
  };
  for (const auto& c : cases) {
    UseSources(c.rate, c.process, c.thread);
    EXPECT_EQ(TimeStamp::ComputeProcessUptime(), c.expected) << c.what;
  }
}

namespace {

long KernelTicks() { return sysconf(_SC_CLK_TCK); }

// The process's start time as the kernel records it for the main thread.
uint64_t MainThreadStart() {
  return ReadStartTicks(("/proc/self/task/" + std::to_string(getpid()) + "/stat").c_str());
}

// Under user-mode emulation /proc/self/stat is the emulator's stand-in,
// which gives the start time of the thread that reads it.
bool ProcessStatIsEmulated() { return ReadStartTicks("/proc/self/stat") != MainThreadStart(); }

// The process began before its first stamp; start times are whole clock
// ticks, so an age may come out up to one tick short.
void ExpectAgeCoversTheTimeSinceLoading(uint64_t uptimeMicroseconds, TimeStamp before) {
  uint64_t tick = 1000000 / uint64_t(sysconf(_SC_CLK_TCK));
  EXPECT_GE(uptimeMicroseconds + tick, uint64_t(before - quenda::sInitialStamp) / 1000);
}

}  // namespace

TEST_F(ComputeProcessUptimeTest, OwnThreadStatFileAgainstTheProcessStart) {
  // The uptime thread reads its own /proc entry; the process start comes
  // from the main thread's entry, which no emulator replaces.
  processPath_ = Write("process", StatLine("quenda", MainThreadStart()));
  sources_ = {KernelTicks, processPath_.c_str(), nullptr};
  SetUptimeSourcesForTesting(&sources_);
  TimeStamp before = TimeStamp::Now();
  ExpectAgeCoversTheTimeSinceLoading(TimeStamp::ComputeProcessUptime(), before);
}

TEST_F(ComputeProcessUptimeTest, KernelFigures) {
  if (ProcessStatIsEmulated()) GTEST_SKIP() << "/proc/self/stat is an emulator's stand-in";
  TimeStamp before = TimeStamp::Now();
  ExpectAgeCoversTheTimeSinceLoading(TimeStamp::ComputeProcessUptime(), before);
}

TEST(ComputeProcessUptimeCrash, FailingToStartTheThreadCrashes) {
  auto r = quenda::testing::RunInChild([] {
    // Threads that ask for more stack than the address space holds fail to
    // start.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, size_t(0xF0000000u));
    pthread_setattr_default_np(&attr);
    TimeStamp::ComputeProcessUptime();
  });
  EXPECT_TRUE(r.signaled);
  EXPECT_EQ(r.signal, SIGSEGV);
  EXPECT_EQ(r.crashReason, "QND_CRASH(Failed to create process uptime thread.)");
}

class ProcessCreationTest : public StatFiles {
 protected:
  void SetUp() override {
    StatFiles::SetUp();
    unsetenv("QND_APP_RESTART");
    TimeStamp::RecordProcessRestart();
  }
  void TearDown() override {
    unsetenv("QND_APP_RESTART");
    TimeStamp::RecordProcessRestart();
    StatFiles::TearDown();
  }
  // The uptime thread finds the process `ms` milliseconds old.
  void UseUptimeMilliseconds(uint64_t ms) {
    UseSources(Hz1000, StatLine("quenda", 1000), StatLine("quenda", 1000 + ms));
  }
  // An age that puts the creation one second before the first stamp.
  uint64_t OneSecondBeforeLoading() {
    return uint64_t(TimeStamp::Now() - quenda::sInitialStamp) / 1000000 + 1000;
  }
};

TEST_F(ProcessCreationTest, RestartedProcessGetsItsFirstStamp) {
  UseUptimeMilliseconds(OneSecondBeforeLoading());
  setenv("QND_APP_RESTART", "1", 1);
  bool inconsistent = true;
  EXPECT_EQ(TimeStamp::ProcessCreation(inconsistent), quenda::sInitialStamp);
  EXPECT_FALSE(inconsistent);
}

TEST_F(ProcessCreationTest, EmptyRestartVariableIsIgnoredAndTheAgeCounts) {
  setenv("QND_APP_RESTART", "", 1);
  uint64_t ms = OneSecondBeforeLoading();
  UseUptimeMilliseconds(ms);
  TimeStamp before = TimeStamp::Now();
  bool inconsistent = true;
  TimeStamp created = TimeStamp::ProcessCreation(inconsistent);
  TimeStamp after = TimeStamp::Now();
  EXPECT_FALSE(inconsistent);
  EXPECT_GE(created, before - int64_t(ms * 1000000));
  EXPECT_LE(created, after - int64_t(ms * 1000000));
  EXPECT_LT(created, quenda::sInitialStamp);

  // Cached: other figures change nothing until a restart is recorded.
  UseSources(Hz1000, kWithoutField22, kWithoutField22);
  EXPECT_EQ(TimeStamp::ProcessCreation(inconsistent), created);
  EXPECT_FALSE(inconsistent);
  TimeStamp::RecordProcessRestart();
  EXPECT_EQ(TimeStamp::ProcessCreation(inconsistent), quenda::sInitialStamp);
  EXPECT_TRUE(inconsistent);
}

TEST_F(ProcessCreationTest, FiguresThatDisagreeGiveTheFirstStampAndSetTheFlag) {
  ASSERT_GT(TimeStamp::Now() - quenda::sInitialStamp, 2000000) << "needs 2 ms since loading";
  struct {
    const char* what;
    std::string thread;  // the thread's stat; the process started at tick 1000
  } cases[] = {
      {"no uptime", kWithoutField22},
      {"created after the first stamp", StatLine("quenda", 1001)},
  };
  for (const auto& c : cases) {
    UseSources(Hz1000, StatLine("quenda", 1000), c.thread);
    TimeStamp::RecordProcessRestart();
    bool inconsistent = false;
    EXPECT_EQ(TimeStamp::ProcessCreation(inconsistent), quenda::sInitialStamp) << c.what;
    EXPECT_TRUE(inconsistent) << c.what;
    EXPECT_EQ(quenda::sCreationStamp, quenda::sInitialStamp) << c.what;
  }
}

TEST_F(ProcessCreationTest, AgeBeyondTheClocksZeroGivesNullAndIsWorkedOutAgain) {
  UseUptimeMilliseconds(TimeStamp::Now().RawTicks() / 1000000 + 10000);
  bool inconsistent = true;
  EXPECT_TRUE(TimeStamp::ProcessCreation(inconsistent).IsNull());
  EXPECT_FALSE(inconsistent);

  UseUptimeMilliseconds(OneSecondBeforeLoading());
  TimeStamp again = TimeStamp::ProcessCreation(inconsistent);
  EXPECT_FALSE(again.IsNull());
  EXPECT_LT(again, quenda::sInitialStamp);
}

TEST_F(ProcessCreationTest, KernelFiguresGiveATimeBeforeLoading) {
  if (ProcessStatIsEmulated()) GTEST_SKIP() << "/proc/self/stat is an emulator's stand-in";
  bool inconsistent = true;
  TimeStamp created = TimeStamp::ProcessCreation(inconsistent);
  // Whole clock ticks may put the computed time up to a tick after the
  // first stamp; then the first stamp itself comes back, flagged.
  EXPECT_LE(created, quenda::sInitialStamp);
  EXPECT_EQ(inconsistent, created == quenda::sInitialStamp);
}
