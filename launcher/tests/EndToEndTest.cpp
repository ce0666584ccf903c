// The installed executable end to end, with the stand-in engine: run modes,
// option parsing and command-line rewriting, the list file's rules, the
// environment during loading, finding the tree through links and PATH, and
// every failure with its exact message and exit status 255.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/tests/InstalledTree.h"

namespace quenda::testing {
namespace {

using Setup = std::function<void(const InstalledTree&)>;

const char kAppIni[] = "; a test application\n[App]\nVendor=Test Makers\nName=Ini App\nVersion=2.5\n";

// What the engine reports about the record it ran.
const char kBuiltInRecord[] = "appDirectory=$DIR/browser engineDirectory=$DIR";
const char kIniRecord[] = "name=Ini App version=2.5 appDirectory=$DIR engineDirectory=$DIR";
// Every reference the launcher was given or made is released by then; in
// the script shell the engine directory is kept for the process's life.
const char kExitAllReleased[] = "NotifyLauncherExit live-files=0";
const char kExitShell[] = "NotifyLauncherExit live-files=1";

// Whether `expected` appear, in order, each inside the same or a later line
// of `log` than the one before.
::testing::AssertionResult LogHasInOrder(const std::vector<std::string>& log,
                                         const std::vector<std::string>& expected) {
  size_t line = 0;
  for (const std::string& text : expected) {
    while (line < log.size() && log[line].find(text) == std::string::npos) line++;
    if (line == log.size()) {
      std::string all;
      for (const std::string& entry : log) all += "  " + entry + "\n";
      return ::testing::AssertionFailure() << "missing (in order): " << text << "\nlog:\n" << all;
    }
  }
  return ::testing::AssertionSuccess();
}

bool LogHas(const std::vector<std::string>& log, const std::string& text) {
  return static_cast<bool>(LogHasInOrder(log, {text}));
}

std::vector<std::string> Expanded(std::vector<std::string> texts, const std::string& directory) {
  for (std::string& text : texts) text = Expand(text, directory);
  return texts;
}

void WriteList(const InstalledTree& tree, const std::string& contents) {
  tree.WriteFile("dependentlibs.list", contents);
}

// Prepares `tree` (an application file, then the case's own setup) and runs
// `program` (null: the tree's executable) with "$DIR" expanded everywhere.
RunResult RunInTree(const InstalledTree& tree, const Setup& setup, const char* program,
                    const std::vector<std::string>& arguments,
                    const std::vector<std::string>& environment, const std::string& standardInput) {
  tree.WriteFile("app.ini", kAppIni);
  if (setup) setup(tree);
  Invocation invocation;
  invocation.program = program ? program : tree.executable();
  invocation.arguments = Expanded(arguments, tree.dir());
  invocation.environment = Expanded(environment, tree.dir());
  invocation.standardInput = standardInput;
  return tree.RunInvocation(invocation);
}

// ---- Successful runs ----

struct RunCase {
  const char* name;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  std::vector<std::string> expectedLog;  // in order; $DIR is the tree
  const char* lastCall;                  // the engine's last call from the launcher
  Setup setup = nullptr;
  std::string standardInput = "";
};

const RunCase kRunCases[] = {
    {"built-in mode, no arguments", {}, {},
     {"load libbrel G_SLICE=always-malloc", "VK_GetFrozenFunctions version=1 size=236 path=(null)",
      "NotifyEngineLoaded", "NewFileFromNativePath $DIR followLinks=0",
      "StartupTimelineRecord event=1 stamp=set", "main argc=1 argv='$DIR/quenda'",
      "main flags=0 size=64", kBuiltInRecord, "main BREL_APP_FILE=(null) G_SLICE=(null)"},
     kExitAllReleased},
    {"a first argument that is no option", {"http://example.org/"}, {},
     {"main argc=2 argv='$DIR/quenda' 'http://example.org/'", kBuiltInRecord}, kExitAllReleased},
    {"--APP drops the option and its value", {"--APP", "$DIR/app.ini", "-x"}, {},
     {"GetFileFromPath $DIR/app.ini", "main argc=2 argv='$DIR/quenda' '-x'", kIniRecord,
      "main BREL_APP_FILE=$DIR/app.ini G_SLICE=(null)", "FreeAppData"},
     kExitAllReleased},
    {"-app as the only option", {"-app", "$DIR/app.ini"}, {},
     {"main argc=1 argv='$DIR/quenda'", kIniRecord}, kExitAllReleased},
    {"three hyphens name no option", {"---app", "$DIR/app.ini"}, {},
     {"main argc=3 argv='$DIR/quenda' '---app' '$DIR/app.ini'", kBuiltInRecord}, kExitAllReleased},
    {"no hyphen names no option", {"app", "$DIR/app.ini"}, {},
     {"main argc=3 argv='$DIR/quenda' 'app' '$DIR/app.ini'", kBuiltInRecord}, kExitAllReleased},
    {"options count only as the first argument", {"-x", "-app", "$DIR/app.ini"}, {},
     {"main argc=4 argv='$DIR/quenda' '-x' '-app' '$DIR/app.ini'", kBuiltInRecord}, kExitAllReleased},
    {"-plxshell hands the rest to the shell", {"-plxshell", "args", "help"}, {},
     {"shell argc=3 argv='$DIR/quenda' 'args' 'help'"}, kExitShell},
    {"--PlxShell alone reads commands from standard input", {"--PlxShell"}, {},
     {"shell argc=1 argv='$DIR/quenda'"}, kExitShell, nullptr, "args\nhelp\n"},
    {"an empty BREL_APP_FILE counts as unset", {}, {"BREL_APP_FILE="},
     {"main argc=1 argv='$DIR/quenda'", kBuiltInRecord}, kExitAllReleased},
    {"BREL_APP_FILE leaves -plxshell to the engine", {"-plxshell"}, {"BREL_APP_FILE=$DIR/app.ini"},
     {"main argc=2 argv='$DIR/quenda' '-plxshell'", kIniRecord}, kExitAllReleased},
    {"BREL_APP_FILE leaves -app to the engine", {"-app", "x"}, {"BREL_APP_FILE=$DIR/app.ini"},
     {"main argc=3 argv='$DIR/quenda' '-app' 'x'", kIniRecord}, kExitAllReleased},
    {"G_SLICE already set is left alone", {}, {"G_SLICE=debug-blocks"},
     {"load libbrel G_SLICE=debug-blocks", "main BREL_APP_FILE=(null) G_SLICE=debug-blocks"},
     kExitAllReleased},
    {"an empty exit slot is not called", {}, {"STANDIN_EMPTY_SLOTS=38"},
     {"main argc=1 argv='$DIR/quenda'"}, "main BREL_APP_FILE=(null) G_SLICE=(null)"},
    {"comment lines are skipped", {}, {}, {"load libbrel", "main argc=1"}, kExitAllReleased,
     [](const InstalledTree& tree) { WriteList(tree, "# the engine\n#libmissing.so\nlibbrel.so\n"); }},
    {"three libraries load in list order", {}, {},
     {"load a", "load b", "load libbrel", "VK_GetFrozenFunctions", "main argc=1"}, kExitAllReleased,
     [](const InstalledTree& tree) {
       tree.CopyIn(TRACE_LIBRARY_A, "libtrace_a.so");
       tree.CopyIn(TRACE_LIBRARY_B, "libtrace_b.so");
       WriteList(tree, "libtrace_a.so\nlibtrace_b.so\nlibbrel.so\n");
     }},
    {"a name with a space", {}, {}, {"load libbrel", "main argc=1"}, kExitAllReleased,
     [](const InstalledTree& tree) {
       tree.CopyIn(STANDIN_ENGINE, "lib brel.so");
       tree.Remove("libbrel.so");
       tree.WriteFile("libbrel.so", "only checked for being readable");
       WriteList(tree, "lib brel.so\n");
     }},
    {"QND_RUN_GTEST selects the test list", {}, {"QND_RUN_GTEST="},
     {"load a", "load libbrel", "main argc=1"}, kExitAllReleased,
     [](const InstalledTree& tree) {
       tree.CopyIn(TRACE_LIBRARY_A, "libtrace_a.so");
       tree.WriteFile("dependentlibs.list.gtest", "libtrace_a.so\nlibbrel.so\n");
       tree.Remove("dependentlibs.list");
     }},
};

void PrintTo(const RunCase& run, std::ostream* out) { *out << run.name; }

// The case's name as a test name.
template <typename Case>
std::string NameOf(const ::testing::TestParamInfo<Case>& info) {
  std::string name;
  for (const char* c = info.param.name; *c; c++) name += isalnum(*c) ? *c : '_';
  return name;
}

class EndToEndRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(EndToEndRun, RunsTheEngineWithWhatItWasHanded) {
  const RunCase& run = GetParam();
  InstalledTree tree;
  RunResult result = RunInTree(tree, run.setup, nullptr, run.arguments, run.environment, run.standardInput);

  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.standardError, "");
  EXPECT_TRUE(LogHasInOrder(result.log, Expanded(run.expectedLog, tree.dir())));
  EXPECT_EQ(LastEngineCall(result.log), Expand(run.lastCall, tree.dir()));
}

INSTANTIATE_TEST_SUITE_P(Cases, EndToEndRun, ::testing::ValuesIn(kRunCases), NameOf<RunCase>);

TEST(EndToEnd, PrintsTheEngineReportAndTheShellOutput) {
  InstalledTree tree;
  RunResult report = tree.Run({"http://example.org/"});
  EXPECT_EQ(report.exitCode, 0);
  EXPECT_NE(report.standardOutput.find(Expand("  application folder $DIR/browser\n", tree.dir())),
            std::string::npos)
      << report.standardOutput;
  EXPECT_NE(report.standardOutput.find(Expand("'$DIR/quenda' 'http://example.org/'\n", tree.dir())),
            std::string::npos)
      << report.standardOutput;

  RunResult shell = tree.Run({"-plxshell", "args", "nonsense"});
  EXPECT_EQ(shell.exitCode, 2);
  EXPECT_EQ(shell.standardOutput,
            Expand("argc 3\nargv[0] $DIR/quenda\nargv[1] args\nargv[2] nonsense\n", tree.dir()));
  EXPECT_EQ(shell.standardError, "standin shell: unknown command 'nonsense' (try help)\n");
}

// The script shell over every command it offers, each taken through its
// work (the statistics holding a string and a file, decimal parsing and
// every kind of operation; `crash` only as far as it goes without
// crashing, its crashes are crash_reports_tests', and `guard` likewise,
// guarded_sampling_executable_tests'); `help` lists no command
// left out here.
TEST(EndToEnd, TheShellRunsEveryServiceCommand) {
  const std::vector<std::string> commands = {
      "args", "help", "cpu", "stack", "uptime", "stats", "stats string 100000 file",
      "sha1 abc", "hash abc", "lz4 'hello hello hello hello'",
      "decimal 0.1", "decimal 1e400", "decimal 0.1 + 0.2", "decimal 1 - 3", "decimal 2 * 3.5",
      "decimal 2 / 3", "decimal 7 % 3", "decimal 1 cmp 2", "decimal 1 <= 2",
      "heap keep malloc 1M 64K", "grow 4M 1000", "crash handlers", "guard on 1000 64"};
  InstalledTree tree;
  std::vector<std::string> arguments{"-plxshell"};
  arguments.insert(arguments.end(), commands.begin(), commands.end());
  RunResult result = tree.Run(arguments);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.standardError, "");

  RunResult help = tree.Run({"-plxshell", "help"});
  ASSERT_EQ(help.exitCode, 0);
  std::istringstream lines(help.standardOutput);
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    const std::string name = line.substr(2, line.find(' ', 2) - 2);
    bool covered = false;
    for (const std::string& command : commands) {
      covered |= command == name || command.compare(0, name.size() + 1, name + " ") == 0;
    }
    EXPECT_TRUE(covered) << "no case runs the shell command " << name;
  }
}

// ---- Failures: a fixed message and exit status 255 ----

struct FailureCase {
  const char* name;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  const char* standardError;  // exactly; $DIR is the tree
  bool launcherExitNotified;  // only after the engine was initialised
  Setup setup = nullptr;
  std::vector<std::string> expectedLog = {};
  const char* program = nullptr;  // argv[0] and the path executed, relative to the tree; null: the full path
};

const char kNotFound[] = "Couldn't find the application directory.\n";
const char kNoPellix[] = "Couldn't load Pellix.\n";
const char kMissingLibrary[] =
    "PellixGlueLoad error for file $DIR/missing.so:\n"
    "$DIR/missing.so: cannot open shared object file: No such file or directory\n"
    "Couldn't load Pellix.\n";

const FailureCase kFailureCases[] = {
    // Run modes.
    {"BREL_APP_FILE rejected", {}, {"BREL_APP_FILE=$DIR/missing.ini"},
     "Invalid path found: '$DIR/missing.ini'", true},
    {"-app as the last argument", {"-app"}, {}, "Incorrect number of arguments passed to -app", true},
    {"-app path rejected", {"-app", "$DIR/missing.ini"}, {},
     "application.ini path not recognized: '$DIR/missing.ini'", true},
    {"putenv fails", {"-app", "$DIR/app.ini"}, {"LD_PRELOAD=" FAILING_PUTENV_LIBRARY},
     "Couldn't set BREL_APP_FILE=$DIR/app.ini.\n", true},
    {"application file malformed", {"-app", "$DIR/bad.ini"}, {},
     "standin: $DIR/bad.ini:2: expected KEY=VALUE\nCouldn't read application.ini", true,
     [](const InstalledTree& tree) { tree.WriteFile("bad.ini", "[App]\nName\n"); }},
    {"application file unreadable", {}, {"BREL_APP_FILE=$DIR/browser"},
     "standin: $DIR/browser: cannot be read\nCouldn't read application.ini", true},
    {"application data refused", {}, {"BREL_APP_FILE=$DIR/app.ini", "STANDIN_FAIL=CreateAppData"},
     "Couldn't read application.ini", true},
    {"executable not found again", {}, {"STANDIN_FAIL=NewFileFollowingLinks"}, kNotFound, true},
    {"executable has no parent directory", {}, {"STANDIN_FAIL=GetParentDirectory"}, kNotFound, true},
    // Finding the executable and the engine.
    {"no slash and PATH unset", {}, {}, kNotFound, false, nullptr, {}, "quenda"},
    {"no slash and not on PATH", {}, {"PATH=/nonexistent:/usr/bin"}, kNotFound, false, nullptr, {},
     "quenda"},
    {"engine library missing", {}, {}, "Could not find the Quenda runtime.\n", false,
     [](const InstalledTree& tree) { tree.Remove("libbrel.so"); }},
    {"engine directory object refused", {}, {"STANDIN_FAIL=NewFileNotFollowingLinks"}, "", false},
    // The list file and the libraries.
    {"list file missing", {}, {}, kNoPellix, false,
     [](const InstalledTree& tree) { tree.Remove("dependentlibs.list"); }},
    {"test list missing", {}, {"QND_RUN_GTEST=1"}, kNoPellix, false},
    {"list line too long for a path", {}, {}, kNoPellix, false,
     [](const InstalledTree& tree) { WriteList(tree, std::string(5000, 'x') + "\nlibbrel.so\n"); }},
    {"second library fails to open", {}, {}, kMissingLibrary, false,
     [](const InstalledTree& tree) {
       tree.CopyIn(TRACE_LIBRARY_A, "libtrace_a.so");
       WriteList(tree, "libtrace_a.so\nmissing.so\n");
     },
     {"load a", "unload a"}},
    {"list names no library", {}, {}, kNoPellix, false,
     [](const InstalledTree& tree) { WriteList(tree, "# nothing\n#libbrel.so\n"); }},
    {"a space before # is part of the name", {}, {},
     "PellixGlueLoad error for file $DIR/ #libbrel.so:\n"
     "$DIR/ #libbrel.so: cannot open shared object file: No such file or directory\n"
     "Couldn't load Pellix.\n",
     false, [](const InstalledTree& tree) { WriteList(tree, " #libbrel.so\n"); }},
    {"a carriage return is part of the name", {}, {},
     "PellixGlueLoad error for file $DIR/libbrel.so\r:\n"
     "$DIR/libbrel.so\r: cannot open shared object file: No such file or directory\n"
     "Couldn't load Pellix.\n",
     false, [](const InstalledTree& tree) { WriteList(tree, "libbrel.so\r\n"); }},
    {"getter only in an earlier library", {}, {}, kNoPellix, false,
     [](const InstalledTree& tree) {
       tree.CopyIn(TRACE_LIBRARY_A, "libtrace_a.so");
       WriteList(tree, "libbrel.so\nlibtrace_a.so\n");
     },
     {"load libbrel", "load a", "unload a", "unload libbrel"}},
    {"getter fails", {}, {"STANDIN_FAIL=getter"}, kNoPellix, false, nullptr,
     {"VK_GetFrozenFunctions", "unload libbrel"}},
    // Entry points.
    {"an unused entry point missing", {}, {}, "Couldn't load TOV functions.\n", false,
     [](const InstalledTree& tree) { tree.CopyIn(STANDIN_ENGINE_WITHOUT_ONE_ENTRY_POINT, "libbrel.so"); },
     {"VK_GetFrozenFunctions"}},
    {"entry points only in an earlier library", {}, {}, "Couldn't load TOV functions.\n", false,
     [](const InstalledTree& tree) {
       tree.CopyIn(TRACE_LIBRARY_GETTER, "libtrace_getter.so");
       WriteList(tree, "libbrel.so\nlibtrace_getter.so\n");
     },
     {"load libbrel", "load getter", "getter getter"}},
};

void PrintTo(const FailureCase& failure, std::ostream* out) { *out << failure.name; }

class EndToEndFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(EndToEndFailure, PrintsItsMessageAndExitsWith255) {
  const FailureCase& failure = GetParam();
  InstalledTree tree;
  RunResult result =
      RunInTree(tree, failure.setup, failure.program, failure.arguments, failure.environment, "");

  EXPECT_EQ(result.exitCode, 255);
  EXPECT_EQ(result.standardError, Expand(failure.standardError, tree.dir()));
  EXPECT_EQ(LogHas(result.log, "NotifyLauncherExit"), failure.launcherExitNotified);
  EXPECT_TRUE(LogHasInOrder(result.log, Expanded(failure.expectedLog, tree.dir())));
}

INSTANTIATE_TEST_SUITE_P(Cases, EndToEndFailure, ::testing::ValuesIn(kFailureCases), NameOf<FailureCase>);

// ---- Finding the installed tree ----

TEST(EndToEnd, ThroughASymbolicLinkTheTreeIsTheLinksTarget) {
  InstalledTree tree;
  std::string links = MakeTemporaryDirectory();
  ASSERT_EQ(symlink(tree.executable().c_str(), (links + "/browser-link").c_str()), 0);
  Invocation invocation;
  invocation.program = links + "/browser-link";
  invocation.workingDirectory = links;
  RunResult result = tree.RunInvocation(invocation);
  std::filesystem::remove_all(links);

  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.standardError, "");
  EXPECT_TRUE(LogHasInOrder(result.log, Expanded({"NewFileFromNativePath $DIR followLinks=0",
                                                  "main argc=1 argv='" + invocation.program + "'",
                                                  kBuiltInRecord},
                                                 tree.dir())));
}

// Started by name from a folder holding another copy of the executable (and
// no engine): empty PATH entries never stand for the current folder, and a
// match that is not executable is accepted.
TEST(EndToEnd, ThroughPathEmptyEntriesAreSkippedAndAnyExistingFileMatches) {
  InstalledTree tree;
  ASSERT_EQ(chmod(tree.executable().c_str(), 0644), 0);
  std::string current = MakeTemporaryDirectory();
  std::filesystem::copy_file(QUENDA_EXECUTABLE, current + "/quenda");
  Invocation invocation;
  invocation.program = "quenda";
  invocation.workingDirectory = current;
  invocation.environment = {"PATH=/nonexistent::" + tree.dir() + ":"};
  RunResult result = tree.RunInvocation(invocation);
  std::filesystem::remove_all(current);

  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.standardError, "");
  EXPECT_TRUE(LogHasInOrder(result.log, Expanded({"main argc=1 argv='quenda'", kBuiltInRecord}, tree.dir())));
}

// ---- The argv[0] the launcher was given ----
//
// A program started through PATH, through a link or with `exec -a` gets the
// argv[0] its caller chose, not the path of the file: the launcher looks for
// itself from that name. The file executed is always the tree's.

struct Argv0Case {
  const char* name;
  const char* argv0;
  const char* program;           // the file executed
  const char* path;              // PATH; null: unset
  const char* workingDirectory;
  int exitCode;
  const char* standardError;
  std::vector<std::string> expectedLog;  // in order
};

// In every text: $DIR is the tree executed, $OTHER a second tree whose
// executable is not executable, $LINKS a folder holding the symbolic link
// "browser-link" to the tree's executable.
const Argv0Case kArgv0Cases[] = {
    {"a bare name found through PATH", "quenda", "$DIR/quenda", "/nonexistent:$DIR", "/", 0, "",
     {"NewFileFromNativePath $DIR followLinks=0", "main argc=1 argv='quenda'", kBuiltInRecord}},
    {"a bare name not on PATH", "quenda", "$DIR/quenda", "/nonexistent:/usr/bin", "/", 255, kNotFound,
     {}},
    {"a relative name with a slash", "../quenda", "$DIR/quenda", nullptr, "$DIR/browser", 0, "",
     {"NewFileFromNativePath $DIR followLinks=0", "main argc=1 argv='../quenda'", kBuiltInRecord}},
    {"a symbolic link reached through PATH", "browser-link", "$LINKS/browser-link", "$LINKS", "/", 0, "",
     {"NewFileFromNativePath $DIR followLinks=0", "main argc=1 argv='browser-link'", kBuiltInRecord}},
    {"the first file on PATH counts, executable or not", "quenda", "$DIR/quenda", "$OTHER:$DIR", "/", 0, "",
     {"NewFileFromNativePath $OTHER followLinks=0", "main argc=1 argv='quenda'",
      "appDirectory=$OTHER/browser engineDirectory=$OTHER"}},
};

void PrintTo(const Argv0Case& run, std::ostream* out) { *out << run.name; }

class EndToEndArgv0 : public ::testing::TestWithParam<Argv0Case> {
 protected:
  void TearDown() override { std::filesystem::remove_all(mLinks); }

  std::string Expanded(const std::string& text) const {
    return Expand(Expand(Expand(text, mOther.dir(), "$OTHER"), mLinks, "$LINKS"), mTree.dir());
  }

  InstalledTree mTree;
  InstalledTree mOther;
  std::string mLinks = MakeTemporaryDirectory();
};

TEST_P(EndToEndArgv0, TheLauncherLooksForItselfFromTheGivenName) {
  const Argv0Case& run = GetParam();
  ASSERT_EQ(chmod(mOther.executable().c_str(), 0644), 0);
  ASSERT_EQ(symlink(mTree.executable().c_str(), (mLinks + "/browser-link").c_str()), 0);
  Invocation invocation;
  invocation.argv0 = run.argv0;
  invocation.program = Expanded(run.program);
  invocation.workingDirectory = Expanded(run.workingDirectory);
  if (run.path) invocation.environment = {"PATH=" + Expanded(run.path)};
  RunResult result = mTree.RunInvocation(invocation);

  EXPECT_EQ(result.exitCode, run.exitCode);
  EXPECT_EQ(result.standardError, run.standardError);
  std::vector<std::string> expectedLog;
  for (const std::string& line : run.expectedLog) expectedLog.push_back(Expanded(line));
  EXPECT_TRUE(LogHasInOrder(result.log, expectedLog));
  EXPECT_EQ(LogHas(result.log, "main argc="), run.exitCode == 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, EndToEndArgv0, ::testing::ValuesIn(kArgv0Cases), NameOf<Argv0Case>);

// Trees at folders whose paths leave just too little room in the 4096-byte
// buffers: for the engine's file name, and for the list file's name. Where
// the list's name does not fit, a list under the name cut to the buffer
// would load the engine.
TEST(EndToEnd, PathsTooLongForTheBuffersFailCleanly) {
  struct {
    size_t directoryLength;
    const char* standardError;
    const char* cutListName;
  } const cases[] = {
      {4086, "", nullptr},                   // "/libbrel.so" does not fit
      {4080, kNoPellix, "dependentlibs."},  // "/dependentlibs.list" does not fit
  };
  for (const auto& test : cases) {
    std::string base = MakeTemporaryDirectory();
    std::string directory = base;
    while (directory.size() < test.directoryLength) {
      size_t room = test.directoryLength - directory.size() - 1;
      size_t take = room <= 200 ? room : room - 200 >= 2 ? 200 : 150;  // never an empty name
      directory += "/" + std::string(take, 'd');
    }
    ASSERT_EQ(directory.size(), test.directoryLength);
    {
      InstalledTree tree(directory);
      if (test.cutListName) tree.WriteFile(test.cutListName, "libbrel.so\n");
      RunResult result = tree.Run({});
      EXPECT_EQ(result.exitCode, 255) << test.directoryLength;
      EXPECT_EQ(result.standardError, test.standardError) << test.directoryLength;
    }
    std::filesystem::remove_all(base);
  }
}

}  // namespace
}  // namespace quenda::testing
