// Guarded sampling end to end: the installed executable commits each heap
// error on a guarded block through the stand-in's `guard KIND PLACEMENT`,
// with crash reports off and on (turned on before sampling or after it),
// and must die by SIGSEGV with a description naming the kind, the block,
// the accessing, allocating and releasing functions on standard error and
// in the report's "[memory error]" section. Bad values of the variables
// leave sampling off and the program running.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/tests/InstalledTree.h"

namespace {

using quenda::testing::InstalledTree;
using quenda::testing::MakeTemporaryDirectory;
using quenda::testing::ReadFile;
using quenda::testing::RunResult;

class GuardedExecutable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sTree = new InstalledTree(); }
  static void TearDownTestSuite() {
    delete sTree;
    sTree = nullptr;
  }
  static RunResult Shell(const std::vector<std::string>& commands,
                         const std::vector<std::string>& environment = {}) {
    std::vector<std::string> arguments{"-plxshell"};
    arguments.insert(arguments.end(), commands.begin(), commands.end());
    return sTree->Run(arguments, environment);
  }
  static InstalledTree* sTree;
};
InstalledTree* GuardedExecutable::sTree = nullptr;

struct ErrorKind {
  const char* kind;        // the guard command's word
  const char* described;   // the description's kind line
  const char* access;      // its access line; null for releases
  const char* function;    // the stand-in function that commits it
  bool released;           // the block was released before: a releasing stack
  const char* whereStart;  // the where line for a block at its page's start
  const char* whereEnd;    // ... at its page's end
  const char* reason;      // the crash reason; null: none
};

const ErrorKind kErrorKinds[] = {
    {"read-after-release", "use after release", "read", "GuardReadAfterRelease", true,
     "offset 16 inside the block", "offset 16 inside the block", nullptr},
    {"write-after-release", "use after release", "write", "GuardWriteAfterRelease", true,
     "offset 16 inside the block", "offset 16 inside the block", nullptr},
    {"past-the-end", "past the end of a live block", "write", "GuardPastTheEnd", false,
     "4049 bytes past the block's end (offset 4096)", "1 byte past the block's end (offset 48)",
     nullptr},
    {"before-the-start", "before the start of a live block", "write", "GuardBeforeTheStart", false,
     "1 byte before the block's start", "4049 bytes before the block's start", nullptr},
    {"double-release", "double release", nullptr, "GuardDoubleRelease", true, nullptr, nullptr,
     "QND_CRASH(guarded sampling: double release of a heap block)"},
    {"invalid-release", "invalid release", nullptr, "GuardInvalidRelease", false,
     "8 bytes into the block", "8 bytes into the block",
     "QND_CRASH(guarded sampling: invalid release of an address that is not a heap block's start)"},
};

struct Case {
  ErrorKind error;
  const char* placement;  // "start" or "end"
  bool reports;
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.error.kind << " " << c.placement << (c.reports ? " reports" : "");
}

std::string Name(const ::testing::TestParamInfo<Case>& info) {
  std::string name = std::string(info.param.error.kind) + "_" + info.param.placement +
                     (info.param.reports ? "_reports" : "_stderr");
  for (char& c : name) c = c == '-' ? '_' : c;
  return name;
}

std::vector<Case> AllCases() {
  std::vector<Case> cases;
  for (const ErrorKind& e : kErrorKinds) {
    for (const char* placement : {"start", "end"}) {
      for (bool reports : {false, true}) cases.push_back({e, placement, reports});
    }
  }
  return cases;
}

// The lines from "[memory error]" to the first blank line.
std::string MemoryErrorSection(const std::string& text) {
  size_t at = text.find("[memory error]\n");
  if (at == std::string::npos) return "";
  size_t end = text.find("\n\n", at);
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
}

// Everything a description must say, in order where the order is fixed.
void ExpectDescription(const std::string& section, const Case& c) {
  SCOPED_TRACE(section);
  const ErrorKind& e = c.error;
  EXPECT_NE(section.find(std::string("\nkind: ") + e.described + "\n"), std::string::npos);
  if (e.access != nullptr) {
    EXPECT_NE(section.find(std::string("\naccess: ") + e.access + "\n"), std::string::npos);
  }
  EXPECT_TRUE(std::regex_search(section, std::regex("\naccessed address: 0x[0-9a-f]{8}\n")));
  EXPECT_TRUE(std::regex_search(
      section, std::regex(std::string("\nblock: 0x[0-9a-f]{8}, 48 bytes, ") +
                          (e.released ? "released" : "live") + "\n")));
  const char* where = std::string(c.placement) == "start" ? e.whereStart : e.whereEnd;
  if (where != nullptr) {
    EXPECT_NE(section.find(std::string("\nwhere: ") + where + "\n"), std::string::npos);
  }
  // The committing function heads the access (or the refused release);
  // the block was allocated in GuardAllocate and, if released, released in
  // the committing function.
  size_t allocated = section.find("\nallocated by thread ");
  ASSERT_NE(allocated, std::string::npos);
  size_t first = section.find(e.function);
  ASSERT_NE(first, std::string::npos);
  EXPECT_LT(first, allocated);
  size_t released = section.find("\nreleased by thread ");
  EXPECT_EQ(released != std::string::npos, e.released);
  EXPECT_NE(section.find("GuardAllocate", allocated), std::string::npos);
  if (e.released && released != std::string::npos) {
    EXPECT_NE(section.find(e.function, released), std::string::npos);
  }
}

class GuardedErrors : public GuardedExecutable, public ::testing::WithParamInterface<Case> {};

TEST_P(GuardedErrors, DescribedWhereItHappens) {
  const Case& c = GetParam();
  const std::string guard = std::string("guard ") + c.error.kind + " " + c.placement;
  RunResult run;
  std::string folder;
  if (!c.reports) {
    run = Shell({guard});
  } else {
    folder = MakeTemporaryDirectory();
    // Both orders of turning on: reports first and sampling by the command,
    // or sampling first (the environment) and reports by the engine's call.
    if (std::string(c.placement) == "start") {
      run = Shell({guard}, {"QUENDA_CRASH_REPORTS=" + folder});
    } else {
      run = Shell({"crash reports " + folder, guard}, {"QUENDA_GUARD_SAMPLE_RATE=1"});
    }
  }
  EXPECT_EQ(run.signal, SIGSEGV) << run.standardError;
  // First, or after the crash report's line when its handler ran first.
  EXPECT_NE(run.standardError.find("quenda: heap error caught by guarded sampling\n"), std::string::npos)
      << run.standardError;
  ExpectDescription(MemoryErrorSection(run.standardError), c);
  if (!c.reports) return;

  std::vector<std::string> files;  // the report (a core file may lie beside it)
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() == ".txt") files.push_back(entry.path());
  }
  ASSERT_EQ(files.size(), 1u);
  const std::string report = ReadFile(files[0]);
  std::filesystem::remove_all(folder);
  std::string section = MemoryErrorSection(report);
  ExpectDescription(section, c);
  EXPECT_LT(report.find("[memory error]"), report.find("[registers]"));
  if (c.error.reason != nullptr) {
    EXPECT_NE(report.find(std::string("\nreason: ") + c.error.reason + "\n"), std::string::npos);
  }
  EXPECT_NE(report.find("\nguarded errors caught: 1\n"), std::string::npos) << report;
  EXPECT_TRUE(std::regex_search(report, std::regex("\nguarded slots: [0-9]+ in use of [0-9]+\n")));
}

INSTANTIATE_TEST_SUITE_P(KindsPlacementsReports, GuardedErrors, ::testing::ValuesIn(AllCases()), Name);

// A value out of range: one line naming the variable, sampling off, the
// program runs on.
TEST_F(GuardedExecutable, BadValuesLeaveSamplingOff) {
  const struct {
    std::vector<std::string> environment;
    const char* named;  // the variable the line names; null: no line
  } kCases[] = {
      {{"QUENDA_GUARD_SAMPLE_RATE=x"}, "QUENDA_GUARD_SAMPLE_RATE"},
      {{"QUENDA_GUARD_SAMPLE_RATE=-1"}, "QUENDA_GUARD_SAMPLE_RATE"},
      {{"QUENDA_GUARD_SAMPLE_RATE=2147483648"}, "QUENDA_GUARD_SAMPLE_RATE"},
      {{"QUENDA_GUARD_SAMPLE_RATE=10 "}, "QUENDA_GUARD_SAMPLE_RATE"},
      {{"QUENDA_GUARD_SAMPLE_RATE=1", "QUENDA_GUARD_SLOTS=0"}, "QUENDA_GUARD_SLOTS"},
      {{"QUENDA_GUARD_SAMPLE_RATE=1", "QUENDA_GUARD_SLOTS=4097"}, "QUENDA_GUARD_SLOTS"},
      {{"QUENDA_GUARD_SAMPLE_RATE=1", "QUENDA_GUARD_SLOTS=many"}, "QUENDA_GUARD_SLOTS"},
      {{"QUENDA_GUARD_SAMPLE_RATE=0"}, nullptr},
      {{"QUENDA_GUARD_SLOTS=8"}, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.environment.back());
    RunResult run = Shell({"sha1 abc", "stats"}, c.environment);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.standardOutput.find("a9993e364706816aba3e25717850c26c9cd0d89d\n"), std::string::npos);
    EXPECT_NE(run.standardOutput.find("\nguarded sampling: off\n"), std::string::npos);
    if (c.named == nullptr) {
      EXPECT_EQ(run.standardError, "");
    } else {
      EXPECT_EQ(run.standardError.find(std::string("quenda: ") + c.named + "='"), 0u) << run.standardError;
      EXPECT_EQ(std::count(run.standardError.begin(), run.standardError.end(), '\n'), 1);
    }
  }
}

// On, the shell's stats give the figures; a good run ends normally.
TEST_F(GuardedExecutable, FiguresInStats) {
  RunResult run = Shell({"heap keep malloc 64K 64", "stats"},
                        {"QUENDA_GUARD_SAMPLE_RATE=1", "QUENDA_GUARD_SLOTS=8"});
  EXPECT_EQ(run.exitCode, 0) << run.standardError;
  EXPECT_NE(run.standardOutput.find("\nguarded sampling rate: 1\n"), std::string::npos);
  EXPECT_NE(run.standardOutput.find("\nguarded slots: 8 in use of 8\n"), std::string::npos);
  EXPECT_TRUE(std::regex_search(run.standardOutput, std::regex("\nguarded with every slot busy: [1-9][0-9]*\n")));
  EXPECT_NE(run.standardOutput.find("\nguarded errors caught: 0\n"), std::string::npos);
}

}  // namespace
