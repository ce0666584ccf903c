// The installed launcher started over and over with random bad command
// lines, environments, application files and list files. Every start must
// end through exit: with 255 and one of the launcher's own messages (or none,
// where the engine refused the object for its own directory), or with the
// status of the engine that ran it. A start killed by a signal, a file
// object used after its last release, or a start that reached the engine and
// did not end with the exit notification fails the test.
//
// QUENDA_STRESS_STARTS sets the number of starts (default 1000) and
// QUENDA_STRESS_SEED the random seed (default: from the clock); the seed is
// printed so that a failing series can be replayed. With
// QUENDA_STRESS_CRASH_REPORTS=DIR every start has crash reports on, written
// into DIR (QUENDA_CRASH_REPORTS), so that the figure per start can be
// compared with them off.
#include <stdlib.h>

#include <chrono>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/tests/InstalledTree.h"

namespace quenda::testing {
namespace {

// The fixed texts of the launcher's failure messages; a start that ends
// with 255 has printed one of them.
const char* const kLauncherMessages[] = {
    "Couldn't find the application directory.\n",
    "Could not find the Quenda runtime.\n",
    "Couldn't load Pellix.\n",
    "Couldn't load TOV functions.\n",
    "Invalid path found: '",
    "Incorrect number of arguments passed to -app",
    "application.ini path not recognized: '",
    "Couldn't set ",
    "Couldn't read application.ini",
};

unsigned long EnvironmentNumber(const char* name, unsigned long fallback) {
  const char* text = getenv(name);
  return text && *text ? strtoul(text, nullptr, 10) : fallback;
}

class RandomStart {
 public:
  explicit RandomStart(uint32_t seed) : mRandom(seed) {}

  size_t Below(size_t bound) { return std::uniform_int_distribution<size_t>(0, bound - 1)(mRandom); }
  bool OneIn(size_t n) { return Below(n) == 0; }
  template <typename T>
  const T& Pick(const std::vector<T>& choices) { return choices[Below(choices.size())]; }

  // 1 to 30 arbitrary bytes; no line feed for list lines, no zero byte for
  // arguments and the environment.
  std::string Junk(bool forList) {
    std::string text(1 + Below(30), 'x');
    for (char& c : text) {
      do c = char(Below(256));
      while (forList ? c == '\n' : c == '\0');
    }
    return text;
  }

  // Half of the lists load the engine, so that the starts reach the
  // command line and the engine's failures as well.
  std::string ListFile() {
    static const std::vector<std::string> harmless = {"# comment", "#libmissing.so", "libtrace_a.so"};
    if (OneIn(2)) {
      std::string text;
      for (size_t count = Below(3); count > 0; count--) text += Pick(harmless) + "\n";
      return text + (OneIn(4) ? "libbrel.so" : "libbrel.so\n");
    }
    static const std::vector<std::string> lines = {
        "libbrel.so", "libtrace_a.so", "#libbrel.so", "", " libbrel.so", "libbrel.so\r",
        "missing.so", "app.ini", "browser", "../libbrel.so", "/nonexistent/libx.so", "quenda",
        "dependentlibs.list", std::string(5000, 'n'), "libbrel.so\nlibbrel.so"};
    std::string text;
    for (size_t count = Below(6); count > 0; count--) {
      text += OneIn(5) ? Junk(true) : Pick(lines);
      if (count > 1 || !OneIn(3)) text += '\n';
    }
    return text;
  }

  std::string AppFilePath() {
    static const std::vector<std::string> paths = {
        "$DIR/app.ini", "$DIR/bad.ini", "$DIR/junk.ini", "$DIR/missing.ini", "$DIR", "",
        std::string(5000, 'p'),
        // Exists, and is too long for "BREL_APP_FILE=" and it to fit the
        // launcher's buffer.
        "$DIR/" + std::string(4030, '/') + "app.ini"};
    return OneIn(6) ? Junk(false) : Pick(paths);
  }

  std::vector<std::string> Arguments() {
    static const std::vector<std::string> firsts = {
        "-app", "--APP", "-App", "-plxshell", "--PLXSHELL", "---app", "app", "-", "--", "",
        "http://example.org/"};
    static const std::vector<std::string> shellCommands = {
        "args", "help", "sha1 abc", "nonsense", "lz4 x", "hash", "stack", "uptime", "cpu", "'", "\""};
    std::vector<std::string> arguments;
    if (OneIn(8)) return arguments;
    arguments.push_back(OneIn(6) ? Junk(false) : Pick(firsts));
    for (size_t count = Below(4); count > 0; count--) {
      arguments.push_back(OneIn(2) ? AppFilePath() : OneIn(4) ? Junk(false) : Pick(shellCommands));
    }
    return arguments;
  }

  std::vector<std::string> Environment() {
    static const std::vector<std::string> failing = {
        "getter", "GetFileFromPath", "CreateAppData", "NewFileFollowingLinks",
        "NewFileNotFollowingLinks", "GetParentDirectory"};
    std::vector<std::string> environment;
    if (OneIn(3)) environment.push_back("BREL_APP_FILE=" + AppFilePath());
    if (OneIn(6)) environment.push_back(OneIn(2) ? "QND_RUN_GTEST=" : "QND_RUN_GTEST=1");
    if (OneIn(6)) environment.push_back("G_SLICE=debug-blocks");
    if (OneIn(5)) environment.push_back("STANDIN_FAIL=" + Pick(failing));
    return environment;
  }

 private:
  std::mt19937 mRandom;
};

std::string Describe(const Invocation& invocation, const std::string& list, const RunResult& result) {
  std::ostringstream out;
  out << "arguments:";
  for (const std::string& argument : invocation.arguments) out << " '" << argument.substr(0, 80) << "'";
  out << "\nenvironment:";
  for (const std::string& variable : invocation.environment) out << " '" << variable.substr(0, 80) << "'";
  out << "\nlist: '" << list.substr(0, 200) << "'\nexit: " << result.exitCode
      << "\nstandard error: " << result.standardError.substr(0, 500) << "\nlog:\n";
  for (const std::string& line : result.log) out << "  " << line << "\n";
  return out.str();
}

bool Contains(const std::vector<std::string>& log, const std::string& text) {
  for (const std::string& line : log) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// How a start ended, for the summary: the launcher message that it ended
// with, or the engine's status.
std::string Outcome(const RunResult& result) {
  if (result.exitCode == 255) {
    for (const char* message : kLauncherMessages) {
      if (result.standardError.find(message) != std::string::npos) return message;
    }
  }
  if (result.exitCode == 255 && result.standardError.empty()) return "255 without a message";
  return "engine status " + std::to_string(result.exitCode);
}

// Why `result` is not an orderly end, or empty.
std::string Fault(const RunResult& result) {
  if (result.exitCode < 0) return "killed by a signal";
  if (Contains(result.log, "ERROR")) return "a file object used after its last release";
  // Once main has reported its start to the engine, the exit notification
  // is the last call the engine gets from the launcher.
  if (Contains(result.log, "StartupTimelineRecord") &&
      LastEngineCall(result.log).compare(0, 18, "NotifyLauncherExit") != 0) {
    return "no exit notification at the end";
  }
  if (result.exitCode == 255) {
    std::string outcome = Outcome(result);
    // The one silent failure these starts can meet: the engine refused to
    // make the object for its own directory.
    if (outcome == "255 without a message") {
      bool directoryRefused = LastEngineCall(result.log).find("followLinks=0") != std::string::npos &&
                              !Contains(result.log, "StartupTimelineRecord");
      return directoryRefused ? "" : "255 without a launcher message";
    }
    return outcome.compare(0, 13, "engine status") == 0 ? "255 without a launcher message" : "";
  }
  if (!Contains(result.log, "main argc=") && !Contains(result.log, "shell argc=")) {
    return "an exit status other than 255 without the engine having run";
  }
  return "";
}

TEST(LauncherStress, EveryStartEndsThroughAnOrderlyExit) {
  const unsigned long starts = EnvironmentNumber("QUENDA_STRESS_STARTS", 1000);
  const uint32_t seed = uint32_t(EnvironmentNumber(
      "QUENDA_STRESS_SEED", uint32_t(std::chrono::steady_clock::now().time_since_epoch().count())));
  printf("launcher stress: %lu starts, QUENDA_STRESS_SEED=%u\n", starts, seed);
  RandomStart random(seed);

  InstalledTree tree;
  tree.CopyIn(TRACE_LIBRARY_A, "libtrace_a.so");
  tree.WriteFile("app.ini", "[App]\nVendor=Stress\nName=Stress App\nVersion=1\n");
  tree.WriteFile("bad.ini", "[App]\nName=No Version\n");

  const char* crashReports = getenv("QUENDA_STRESS_CRASH_REPORTS");
  std::map<std::string, unsigned long> outcomes;
  auto began = std::chrono::steady_clock::now();
  for (unsigned long start = 0; start < starts; start++) {
    std::string list = random.ListFile();
    if (random.OneIn(10)) {
      tree.Remove("dependentlibs.list");
    } else {
      tree.WriteFile("dependentlibs.list", list);
    }
    tree.WriteFile("dependentlibs.list.gtest", random.ListFile());
    std::string junkIni;
    for (size_t lines = random.Below(4); lines > 0; lines--) junkIni += random.Junk(false) + "\n";
    tree.WriteFile("junk.ini", junkIni);

    Invocation invocation;
    invocation.program = tree.executable();
    for (const std::string& argument : random.Arguments()) invocation.arguments.push_back(Expand(argument, tree.dir()));
    for (const std::string& variable : random.Environment()) invocation.environment.push_back(Expand(variable, tree.dir()));
    if (crashReports != nullptr) invocation.environment.push_back(std::string("QUENDA_CRASH_REPORTS=") + crashReports);
    RunResult result = tree.RunInvocation(invocation);

    std::string fault = Fault(result);
    if (!fault.empty()) {
      ADD_FAILURE() << "start " << start << " of series QUENDA_STRESS_SEED=" << seed << ": " << fault
                    << "\n" << Describe(invocation, list, result);
      return;
    }
    outcomes[Outcome(result)]++;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  printf("launcher stress: %lu starts in %.1f s (%.1f ms each)\n", starts, seconds,
         starts ? 1000 * seconds / double(starts) : 0.0);
  for (const auto& [outcome, count] : outcomes) {
    std::string text = outcome;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    printf("  %5lu  %s\n", count, text.c_str());
  }
}

}  // namespace
}  // namespace quenda::testing
