// Crash reports end to end: the installed executable crashed by the stand-in
// engine's `crash KIND`, with reports off and on. The crash must end the
// same way either way, but for one notice line on standard error; with
// reports on, exactly one report must tell the signal, its code, the fault
// address, every explanation the process left, the system, every thread
// and the crashing stand-in function, and symbolizing it must name that
// function's source line.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
  // The reports in it (or the files ending in `suffix`).
  std::vector<std::string> Files(const std::string& suffix = ".txt") const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(mPath)) {
      if (entry.path().extension() == suffix) names.push_back(entry.path().filename());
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

constexpr char kNotice[] = "quenda: crash report written to ";

// Standard error without the notice line of a written report.
std::string WithoutNotice(const std::string& text) {
  size_t at = text.find(kNotice);
  if (at == std::string::npos) return text;
  return text.substr(0, at) + text.substr(text.find('\n', at) + 1);
}

// The crash ends as without reports: same signal, status, core file and
// standard error but for the notice, which names the report written.
void ExpectSameEnd(const RunResult& on, const RunResult& off, const std::string& folder) {
  EXPECT_EQ(on.signal, off.signal);
  EXPECT_EQ(on.exitCode, off.exitCode);
  EXPECT_EQ(on.coreDumped, off.coreDumped);
  EXPECT_EQ(WithoutNotice(on.standardError), off.standardError);
  EXPECT_NE(on.standardError.find(kNotice + folder + "/quenda-crash-"), std::string::npos)
      << on.standardError;
}

// The header lines that carry the process's own explanations.
constexpr const char* kExplanationKeys[] = {"reason", "explanation", "abort message",
                                            "failed check", "cause"};

struct Kind {
  const char* kind;
  int signal;
  const char* signalText;
  const char* code;          // in words
  const char* faultAddress;  // "eip": the crashing instruction's; null: no line
  // "key: value" lines, one per explanation key present (kExplanationKeys;
  // the others must be missing); a value's '+' stands for digits.
  std::vector<std::string> explanations;
  const char* function;      // the stand-in's crashing function
  // Whether the crash is in a function without a frame, whose caller's
  // frame is then found on the stack (and no other kind's is).
  enum Frameless { kFramed, kFrameless, kDependsOnTheBuild } frameless = kFramed;
};

const Kind kKinds[] = {
    {"null-write", SIGSEGV, "SIGSEGV (11)", "address not mapped", "0x00000000", {},
     "CrashNullWrite"},
    {"abort", SIGSEGV, "SIGSEGV (11)", "address not mapped", "0x00000000",
     {"reason: QND_CRASH()", "abort message: Redirecting call to abort() to qndalloc_abort"},
     "CrashAbort"},
    {"reason", SIGSEGV, "SIGSEGV (11)", "address not mapped", "0x00000000",
     {"reason: QND_CRASH(a reason)"}, "CrashWithReason"},
    {"formatted", SIGSEGV, "SIGSEGV (11)", "address not mapped", "0x00000000",
     {"explanation: fmt 42"}, "CrashFormatted"},
    {"out-of-memory", SIGSEGV, "SIGSEGV (11)", "address not mapped", "0x00000000",
     {"reason: QND_CRASH()",
      "abort message: out of memory: 0x00000000FFFFF000 bytes requested"},
     "CrashOutOfMemory"},
    {"double-release", SIGSEGV, "SIGSEGV (11)", "address not mapped", "0x00000000",
     {"failed check: (run->regs_mask[elm] & (1U << bit)) == 0 (check number 3424) at "
      "memory/Bins.cpp:+"},
     // QND_CrashOOL sets up a frame only in an instrumented build.
     "CrashDoubleRelease", Kind::kDependsOnTheBuild},
    {"frameless-leaf", SIGSEGV, "SIGSEGV (11)", "address not mapped", "0x00000000", {},
     "CrashInFramelessLeaf", Kind::kFrameless},
    {"illegal", SIGILL, "SIGILL (4)", "illegal operand", "eip", {}, "CrashIllegalInstruction"},
    {"trap", SIGTRAP, "SIGTRAP (5)", "sent by the kernel", nullptr, {}, "CrashTrap"},
    {"divide", SIGFPE, "SIGFPE (8)", "integer divide by zero", "eip", {}, "CrashDivideByZero"},
    {"recursion", SIGSEGV, "SIGSEGV (11)", nullptr, nullptr,
     {"cause: stack overflow (the fault is in the guard below the stack)"}, "CrashRecursion"},
    {"thread", SIGSEGV, "SIGSEGV (11)", "address not mapped", "0x00000000", {},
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
  ExpectSameEnd(on, off, folder.path());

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
  EXPECT_EQ(Value(report, "command line"), "'" + sTree->executable() + "' and 2 arguments");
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
  for (const char* key : kExplanationKeys) {
    std::string expected = "(missing)";
    for (const std::string& line : kind.explanations) {
      if (line.compare(0, strlen(key) + 2, std::string(key) + ": ") == 0) {
        expected = line.substr(strlen(key) + 2);
      }
    }
#ifdef __SANITIZE_ADDRESS__
    if (std::string(key) == "failed check") continue;  // no allocator of ours
#endif
    EXPECT_TRUE(Shaped(Value(report, key), expected)) << key << ": " << Value(report, key);
  }

  // The system it ran on.
  std::vector<std::string> system = Section(report, "system");
  ASSERT_EQ(system.size(), 8u) << report;
  EXPECT_EQ(system[0].compare(0, 14, "kernel: Linux "), 0) << system[0];
  EXPECT_NE(Value(report, "machine"), "(missing)");
  EXPECT_EQ(Value(report, "page size"), "4096");
  EXPECT_EQ(Value(report, "libc").compare(0, 8, "glibc 2."), 0) << Value(report, "libc");
  EXPECT_NE(Value(report, "cpu flags").find("sse2"), std::string::npos);
  EXPECT_TRUE(Shaped(Value(report, "memory total"), "+ MiB"));

  // Every thread, the crashing one first and marked.
  std::vector<std::string> threads = Section(report, "threads");
  ASSERT_GE(threads.size(), 2u) << report;
  EXPECT_EQ(threads[1], Value(report, "tid") + " \"quenda\" crashed");
  EXPECT_EQ(Value(report, "threads"), std::to_string(threads.size() - 1));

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

  // The core beside it, named like it, of the size the report gives.
  const std::string core = files[0].substr(0, files[0].size() - 4) + ".core";
  ASSERT_EQ(folder.Files(".core"), std::vector<std::string>{core});
  ASSERT_EQ(stat((folder.path() + "/" + core).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(Value(report, "core"), core + ", " + std::to_string(status.st_size) + " bytes");

  // The crashing function among the first frames, named after symbolizing
  // with its source line.
  std::vector<std::string> stack = Section(report, "stack");
  size_t frame = 0;
  while (frame < 5 && frame < stack.size() && stack[frame].find(kind.function) == std::string::npos) {
    frame++;
  }
  ASSERT_LT(frame, std::min<size_t>(5, stack.size())) << report;
  if (kind.frameless != Kind::kDependsOnTheBuild) {
    EXPECT_EQ(stack[1].find(" (found on the stack)") != std::string::npos,
              kind.frameless == Kind::kFrameless)
        << report;
  }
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
  ExpectSameEnd(on, off, folder.path());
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

// The one report a run left in `folder`.
std::string OnlyReport(const ReportFolder& folder) {
  std::vector<std::string> files = folder.Files();
  if (files.size() != 1) return "(" + std::to_string(files.size()) + " reports)";
  return ReadFile(folder.path() + "/" + files[0]);
}

TEST_F(CrashReports, ListEveryThreadWithItsRegistersAndFrames) {
  // A crash in a second thread while the main thread waits for it.
  ReportFolder folder;
  RunResult run = Shell({"crash thread"}, {folder.variable()});
  EXPECT_EQ(run.signal, SIGSEGV);
  std::string report = OnlyReport(folder);
  const std::string pid = Value(report, "pid");
  EXPECT_NE(Value(report, "tid"), pid);
  std::vector<std::string> main = Section(report, "thread " + pid + " \"quenda\"");
  ASSERT_GE(main.size(), 3u) << report;
  EXPECT_TRUE(Shaped(main[0].substr(0, 25), "registers: eip 0x????????")) << main[0];
  EXPECT_EQ(main[1].compare(0, 3, "#0 "), 0) << main[1];
  EXPECT_EQ(main.back().compare(0, 6, "walk: "), 0) << main.back();

  // A thread that blocks every signal cannot answer: listed as such, after
  // at most the bound.
  ReportFolder blocked;
  RunResult beside = Shell({"crash blocked-thread"}, {blocked.variable()});
  EXPECT_EQ(beside.signal, SIGSEGV);
  const std::string tid = beside.standardOutput.substr(beside.standardOutput.rfind(' ') + 1);
  ASSERT_FALSE(tid.empty()) << beside.standardOutput;
  report = OnlyReport(blocked);
  std::vector<std::string> threads = Section(report, "threads");
  EXPECT_NE(std::find(threads.begin(), threads.end(),
                      tid.substr(0, tid.size() - 1) + " \"quenda\" not answering"),
            threads.end())
      << report;
  EXPECT_EQ(threads[1], Value(report, "tid") + " \"quenda\" crashed");
  EXPECT_NE(report.find("suppressed crashes: 0"), std::string::npos) << report;
}

TEST_F(CrashReports, KeepBothEndsOfADeepStack) {
  ReportFolder folder;
  Shell({"crash recursion"}, {folder.variable()});
  std::vector<std::string> stack = Section(OnlyReport(folder), "stack");
  ASSERT_GE(stack.size(), 6u);
  EXPECT_NE(stack[0].find("CrashRecursion"), std::string::npos) << stack[0];
  EXPECT_NE(stack[1].find("CrashRecursion"), std::string::npos) << stack[1];
  // '#' stands for a digit in a shape.
  EXPECT_EQ(stack[2].compare(0, 4, "#2-#"), 0) << stack[2];
  EXPECT_TRUE(Shaped(stack[2].substr(4), "+: the 1 frame above, repeated + times more (+ frames)"))
      << stack[2];
  EXPECT_NE(std::find_if(stack.begin() + 3, stack.end(),
                         [](const std::string& line) {
                           return line.find("TOV_PlxShellMain") != std::string::npos;
                         }),
            stack.end());
  EXPECT_EQ(stack.back().find("walk: ended at frame pointer 0 (the outermost frame)"), 0u)
      << stack.back();
}

// The core beside a report opens in gdb with every thread that answered,
// and is unwound with call-frame information: through the C library's
// frames, and past a leaf without a frame.
TEST_F(CrashReports, LeaveACoreThatDebuggersUnwind) {
  ReportFolder folder;
  Shell({"crash thread"}, {folder.variable()});
  std::string report = OnlyReport(folder);
  std::vector<std::string> cores = folder.Files(".core");
  ASSERT_EQ(cores.size(), 1u) << report;
  const std::string gdb = Output("gdb -batch -nx -ex 'info threads' -ex 'thread apply all bt' '" +
                                 sTree->executable() + "' '" + folder.path() + "/" + cores[0] +
                                 "' 2>&1");
  size_t answered = 0;
  for (const std::string& line : Section(report, "threads")) {
    if (line[0] == '#' || line.find("not answering") != std::string::npos) continue;
    answered++;
    const std::string tid = line.substr(0, line.find(' '));
    EXPECT_NE(gdb.find("LWP " + tid), std::string::npos) << tid << "\n" << gdb;
  }
  EXPECT_EQ(answered, 2u) << report;
  EXPECT_NE(gdb.find("in standin::CrashInThread"), std::string::npos) << gdb;
  EXPECT_NE(gdb.find("in main ()"), std::string::npos) << gdb;
  // eu-stack, through the symbolize script: the main thread's frames in the
  // stand-in (it waits in the C library's pthread_join, or is on its way
  // there when the other thread crashes), the inlined ones too.
  std::vector<std::string> fromCore =
      Section(Symbolized(folder.path() + "/" + folder.Files()[0]), "threads from the core");
  std::string all;
  for (const std::string& line : fromCore) all += line + "\n";
  EXPECT_NE(all.find("standin::CrashInThread(void*) - libbrel.so"), std::string::npos) << all;
  const std::string mainThread = "TID " + Value(report, "pid") + ":";
  ASSERT_NE(all.find(mainThread), std::string::npos) << all;
  EXPECT_NE(all.find("CrashInThreads - libbrel.so", all.find(mainThread)), std::string::npos)
      << all;

  ReportFolder leaf;
  Shell({"crash frameless-leaf"}, {leaf.variable()});
  std::vector<std::string> unwound =
      Section(Symbolized(leaf.path() + "/" + leaf.Files()[0]), "threads from the core");
  std::string frames;
  for (const std::string& line : unwound) frames += line + "\n";
  size_t at = frames.find("#0 ");
  ASSERT_NE(at, std::string::npos) << frames;
  EXPECT_EQ(frames.find("StandinFramelessLeaf", at), frames.find(" ", at + 4) + 1) << frames;
  at = frames.find("#1 ", at);
  ASSERT_NE(at, std::string::npos) << frames;
  EXPECT_NE(frames.find("standin::CrashInFramelessLeaf()", at), std::string::npos) << frames;
  EXPECT_NE(frames.find(kStandinSource, at), std::string::npos) << frames;

  // One variable turns the core off.
  ReportFolder off;
  Shell({"crash null-write"}, {off.variable(), "QUENDA_CRASH_REPORT_CORE=0"});
  EXPECT_TRUE(off.Files(".core").empty());
  EXPECT_EQ(Value(OnlyReport(off), "core"), "off (QUENDA_CRASH_REPORT_CORE=0)");
}

TEST_F(CrashReports, ShowTheArgumentsOnlyWhenAsked) {
  ReportFolder folder;
  Shell({"crash null-write"}, {folder.variable(), "QUENDA_CRASH_REPORT_ARGUMENTS=1"});
  EXPECT_EQ(Value(OnlyReport(folder), "command line"),
            "'" + sTree->executable() + "' '-plxshell' 'crash null-write'");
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
