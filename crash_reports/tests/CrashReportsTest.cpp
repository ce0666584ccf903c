// Crash reports end to end: the installed executable crashed by the stand-in
// engine's `crash KIND`, with reports off and on. The crash must end the
// same way either way; with reports on, exactly one report must tell the
// signal, its code, the fault address, the reason and the crashing stand-in
// function, and symbolizing it must name that function's source line.
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/tests/InstalledTree.h"

namespace {

using quenda::testing::InstalledTree;
using quenda::testing::MakeTemporaryDirectory;
using quenda::testing::ReadFile;
using quenda::testing::RunResult;

constexpr char kStandinSource[] = "engine_standin/commands/crash.cpp:";

// A folder for reports, removed with everything in it at the end.
class ReportFolder {
 public:
  ReportFolder() : mPath(MakeTemporaryDirectory()) {}
  ~ReportFolder() { std::filesystem::remove_all(mPath); }
  const std::string& path() const { return mPath; }
  std::string variable() const { return "QUENDA_CRASH_REPORTS=" + mPath; }
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(mPath)) {
      names.push_back(entry.path().filename());
    }
    return names;
  }

 private:
  std::string mPath;
};

// The value of the report's header line "KEY: value", or "(missing)".
std::string Value(const std::string& report, const std::string& key) {
  const std::string start = key + ": ";
  size_t at = report.compare(0, start.size(), start) == 0 ? 0 : report.find("\n" + start);
  if (at == std::string::npos) return "(missing)";
  at = report.find(": ", at) + 2;
  return report.substr(at, report.find('\n', at) - at);
}

// Whether `text` has the shape `shape`: '#' stands for a digit, '+' for one
// or more, '?' for a lower-case hexadecimal digit, anything else for itself.
bool Shaped(const std::string& text, const std::string& shape) {
  size_t t = 0;
  for (char s : shape) {
    auto digit = [&] { return t < text.size() && isdigit(static_cast<unsigned char>(text[t])); };
    if (s == '+') {
      if (!digit()) return false;
      while (digit()) t++;
    } else if (s == '#') {
      if (!digit()) return false;
      t++;
    } else if (s == '?') {
      if (t == text.size() || !isxdigit(static_cast<unsigned char>(text[t])) || isupper(text[t])) {
        return false;
      }
      t++;
    } else if (t == text.size() || text[t++] != s) {
      return false;
    }
  }
  return t == text.size();
}

// The lines of a section, from "[NAME]" to the blank line after it.
std::vector<std::string> Section(const std::string& report, const std::string& name) {
  std::vector<std::string> lines;
  std::istringstream in(report);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "[" + name + "]") inside = true;
    else if (inside && line.empty()) break;
    else if (inside) lines.push_back(line);
  }
  return lines;
}

// Standard output of a shell command.
std::string Output(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

std::string Symbolized(const std::string& reportPath) {
  return Output(std::string(QUENDA_SOURCE_DIR "/scripts/symbolize-crash.sh --no-build-tree") +
                " -d " QUENDA_DEBUG_DIR "/quenda -d " QUENDA_DEBUG_DIR "/brel '" + reportPath + "'");
}

class CrashReports : public ::testing::Test {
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
InstalledTree* CrashReports::sTree = nullptr;

// The crash ends as without reports: same signal, status, core file and
// standard error.
void ExpectSameEnd(const RunResult& on, const RunResult& off) {
  EXPECT_EQ(on.signal, off.signal);
  EXPECT_EQ(on.exitCode, off.exitCode);
  EXPECT_EQ(on.coreDumped, off.coreDumped);
  EXPECT_EQ(on.standardError, off.standardError);
}

struct Kind {
  const char* kind;
  int signal;
  const char* signalText;
  const char* code;          // in words
  const char* faultAddress;  // "eip": the crashing instruction's; null: no line
  const char* reason;        // the start of the reason; null: no reason line
  const char* function;      // the stand-in's crashing function
};

const Kind kKinds[] = {
    {"null-write", SIGSEGV, "SIGSEGV (11)", "address not mapped", "0x00000000", nullptr,
     "CrashNullWrite"},
    {"abort", SIGSEGV, "SIGSEGV (11)", "address not mapped", "0x00000000", "QND_CRASH()",
     "CrashAbort"},
    {"reason", SIGSEGV, "SIGSEGV (11)", "address not mapped", "0x00000000",
     "QND_CRASH(a reason)", "CrashWithReason"},
    {"double-release", SIGSEGV, "SIGSEGV (11)", "address not mapped", "0x00000000",
     "allocator check failed at line 3424: (run->regs_mask[elm] & (1U << bit)) == 0",
     "CrashDoubleRelease"},
    {"illegal", SIGILL, "SIGILL (4)", "illegal operand", "eip", nullptr, "CrashIllegalInstruction"},
    {"trap", SIGTRAP, "SIGTRAP (5)", "sent by the kernel", nullptr, nullptr, "CrashTrap"},
    {"divide", SIGFPE, "SIGFPE (8)", "integer divide by zero", "eip", nullptr, "CrashDivideByZero"},
    {"recursion", SIGSEGV, "SIGSEGV (11)", nullptr, nullptr, nullptr, "CrashRecursion"},
    {"thread", SIGSEGV, "SIGSEGV (11)", "address not mapped", "0x00000000", nullptr,
     "CrashInThread"},
};

void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.kind; }

class CrashKinds : public CrashReports, public ::testing::WithParamInterface<Kind> {};

TEST_P(CrashKinds, EndAsWithoutReportsAndLeaveOneReport) {
  const Kind& kind = GetParam();
#ifdef __SANITIZE_ADDRESS__
  // The address sanitizer's allocator reports a double release itself.
  if (std::string(kind.kind) == "double-release") GTEST_SKIP() << "sanitizer allocator";
#endif
  const std::string command = std::string("crash ") + kind.kind;
  RunResult off = Shell({command});
  EXPECT_EQ(off.signal, kind.signal) << off.standardError;

  ReportFolder folder;
  RunResult on = Shell({command}, {folder.variable()});
  ExpectSameEnd(on, off);

  std::vector<std::string> files = folder.Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(Shaped(files[0], "quenda-crash-########T######Z-+.txt")) << files[0];
  const std::string path = folder.path() + "/" + files[0];
  struct stat status;
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  const std::string report = ReadFile(path);

  // The header: the process, then the signal.
  EXPECT_EQ(Value(report, "program"), sTree->executable());
  EXPECT_EQ(Value(report, "engine"), sTree->Path("libbrel.so"));
  EXPECT_EQ(Value(report, "version"), QUENDA_VERSION);
  EXPECT_TRUE(Shaped(Value(report, "build-id"), std::string(40, '?')));
  EXPECT_EQ(Value(report, "command line"),
            "'" + sTree->executable() + "' '-plxshell' '" + command + "'");
  const std::string pidEnding = "-" + Value(report, "pid") + ".txt";
  EXPECT_EQ(files[0].rfind(pidEnding), files[0].size() - pidEnding.size()) << files[0];
  EXPECT_TRUE(Shaped(Value(report, "time"), "####-##-##T##:##:##Z")) << Value(report, "time");
  EXPECT_TRUE(Shaped(Value(report, "time since start-up"), "+.###### s"));
  EXPECT_EQ(Value(report, "signal"), kind.signalText);
  if (kind.code != nullptr) {
    EXPECT_NE(Value(report, "code").find(kind.code), std::string::npos) << Value(report, "code");
  }
  if (kind.faultAddress != nullptr && std::string(kind.faultAddress) == "eip") {
    EXPECT_EQ(Value(report, "fault address"), Value(report, "eip"));
  } else if (kind.faultAddress != nullptr) {
    EXPECT_EQ(Value(report, "fault address"), kind.faultAddress);
  }
  EXPECT_EQ(Value(report, "reason"), kind.reason != nullptr ? kind.reason : "(missing)");

  // Registers, every module with its build-id, the allocator, the count.
  EXPECT_EQ(Section(report, "registers").size(), 10u);
  bool programListed = false;
  for (const std::string& line : Section(report, "modules")) {
    if (line.find(" " + Value(report, "build-id") + " " + sTree->executable()) != std::string::npos) {
      programListed = true;
    }
  }
  EXPECT_TRUE(programListed) << report;
  EXPECT_FALSE(Section(report, "allocator").empty()) << report;
#ifndef __SANITIZE_ADDRESS__
  EXPECT_NE(report.find("the figures may be torn"), std::string::npos);
#endif
  EXPECT_EQ(Value(report, "suppressed crashes"), "0");

  // The crashing function among the first frames, named after symbolizing
  // with its source line.
  std::vector<std::string> stack = Section(report, "stack");
  size_t frame = 0;
  while (frame < 5 && frame < stack.size() && stack[frame].find(kind.function) == std::string::npos) {
    frame++;
  }
  ASSERT_LT(frame, std::min<size_t>(5, stack.size())) << report;
  EXPECT_NE(stack.back().find("walk: "), std::string::npos) << report;
  // The frame's line and the lines of the functions inlined into it.
  std::vector<std::string> symbolized = Section(Symbolized(path), "stack");
  const std::string number = "#" + std::to_string(frame) + " ";
  std::string named;
  for (size_t i = 0; i < symbolized.size(); i++) {
    if (symbolized[i].compare(0, number.size(), number) != 0) continue;
    named = symbolized[i];
    while (++i < symbolized.size() && symbolized[i][0] == ' ') named += "\n" + symbolized[i];
  }
  EXPECT_NE(named.find(kind.function), std::string::npos) << named;
  EXPECT_NE(named.find(kStandinSource), std::string::npos) << named;
}

INSTANTIATE_TEST_SUITE_P(Table, CrashKinds, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                           std::string name = info.param.kind;
                           for (char& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The address sanitizer's run-time sets an alternate stack of its own.
#ifdef __SANITIZE_ADDRESS__
constexpr char kAlternateStackWhenOff[] = "alternate stack on";
#else
constexpr char kAlternateStackWhenOff[] = "alternate stack off";
#endif

TEST_F(CrashReports, AreOffByDefault) {
  RunResult off = Shell({"crash handlers"});
  EXPECT_EQ(off.exitCode, 0) << off.standardError;
  EXPECT_EQ(Lines(off.standardOutput),
            (std::vector<std::string>{"SIGSEGV default", "SIGBUS default", "SIGILL default",
                                      "SIGFPE default", "SIGABRT default", "SIGTRAP default",
                                      "SIGSYS default", kAlternateStackWhenOff}));

  ReportFolder folder;
  RunResult on = Shell({"crash handlers"}, {folder.variable()});
  EXPECT_EQ(Lines(on.standardOutput),
            (std::vector<std::string>{"SIGSEGV handler on-stack", "SIGBUS handler on-stack",
                                      "SIGILL handler on-stack", "SIGFPE handler on-stack",
                                      "SIGABRT handler on-stack", "SIGTRAP handler on-stack",
                                      "SIGSYS handler on-stack", "alternate stack on"}));

  // A crash with them off writes nothing anywhere near.
  RunResult crashed = Shell({"crash null-write"});
  EXPECT_EQ(crashed.signal, SIGSEGV);
  for (const std::string& dir : {sTree->dir(), folder.path()}) {
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      EXPECT_EQ(entry.path().filename().string().find("quenda-crash-"), std::string::npos);
    }
  }
}

TEST_F(CrashReports, TurnedOnByTheEngineThroughTheExport) {
  ReportFolder folder;
  RunResult run = Shell({"crash reports " + folder.path(), "crash null-write"});
  EXPECT_EQ(run.signal, SIGSEGV);
  EXPECT_EQ(folder.Files().size(), 1u);

  RunResult refused = Shell({"crash reports " + folder.path() + "/missing", "crash handlers"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.standardOutput.find("SIGSEGV default"), std::string::npos);
}

// A handler the engine installed before reports were turned on still runs
// after the report is written.
TEST_F(CrashReports, LeaveAnEarlierHandlerToRun) {
  RunResult off = Shell({"crash catch", "crash null-write"});
  EXPECT_EQ(off.exitCode, 70);
  EXPECT_EQ(off.standardError, "standin: caught signal 11\n");
  ReportFolder folder;
  RunResult on = Shell({"crash catch", "crash reports " + folder.path(), "crash null-write"});
  ExpectSameEnd(on, off);
  EXPECT_EQ(folder.Files().size(), 1u);
}

TEST_F(CrashReports, CrashGoesOnWhenTheReportCannotBeWritten) {
  RunResult off = Shell({"crash null-write"});
  ASSERT_EQ(off.signal, SIGSEGV);
  auto expectOneLineMore = [&](const RunResult& run, const std::string& says) {
    EXPECT_EQ(run.signal, off.signal);
    ASSERT_GT(run.standardError.size(), off.standardError.size()) << run.standardError;
    std::string added = run.standardError.substr(off.standardError.size());
    EXPECT_EQ(run.standardError.substr(0, off.standardError.size()), off.standardError);
    EXPECT_EQ(added.find('\n'), added.size() - 1) << added;
    EXPECT_NE(added.find(says), std::string::npos) << added;
  };

  // A missing folder: reports stay off, and start-up says so.
  expectOneLineMore(Shell({"crash null-write"}, {"QUENDA_CRASH_REPORTS=/nonexistent/folder"}),
                    "QUENDA_CRASH_REPORTS='/nonexistent/folder' is not a folder");
  // A folder nothing can be created in, not even by root.
  expectOneLineMore(Shell({"crash null-write"}, {"QUENDA_CRASH_REPORTS=/proc"}),
                    "the crash report could not be written to /proc/quenda-crash-");

  // A full disk, as a file-size limit: the report is cut short. (Not in the
  // address sanitizer's build under the user-mode emulator: the emulator
  // serves /proc/self/maps through a temporary file, which the limit cuts
  // too, and the sanitizer's run-time reads it at start-up.)
#ifdef __SANITIZE_ADDRESS__
  if (access("/proc/sys/fs/binfmt_misc/qemu-i386", F_OK) == 0) return;
#endif
  ReportFolder folder;
  struct rlimit saved, limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  limit = saved;
  limit.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  RunResult full = Shell({"crash null-write"}, {folder.variable()});
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  expectOneLineMore(full, "the crash report could not be written to " + folder.path());
  EXPECT_NE(full.standardError.find("File too large"), std::string::npos) << full.standardError;
}

TEST_F(CrashReports, TwoThreadsCrashingAtOnceLeaveOneReport) {
  ReportFolder folder;
  RunResult run = Shell({"crash two-threads"}, {folder.variable()});
  EXPECT_EQ(run.signal, SIGSEGV);
  std::vector<std::string> files = folder.Files();
  ASSERT_EQ(files.size(), 1u);
  std::string report = ReadFile(folder.path() + "/" + files[0]);
  EXPECT_NE(report.find("CrashInThread"), std::string::npos) << report;
  EXPECT_NE(Value(report, "suppressed crashes"), "(missing)");
}

}  // namespace
