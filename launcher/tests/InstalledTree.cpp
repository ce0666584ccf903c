// Installs the built executable and stand-in engine into temporary folders
// and runs them as a user would, capturing everything they report.
#include "launcher/tests/InstalledTree.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testsupport/ChildProcess.h"

namespace quenda::testing {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  // Inserting an unopened or empty file's buffer only sets the stream's fail bit, so the result is
  // then an empty string.
  text << in.rdbuf();
  return text.str();
}

namespace {

// A final newline adds no empty line, but inner ones are kept: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

std::string MakeTemporaryDirectory() {
  // mkdtemp overwrites the X's in place, so this must be a writable array; the return statement
  // copies it into a string before it goes out of scope.
  char pattern[] = "/tmp/quenda-test-XXXXXX";
  const char* made = mkdtemp(pattern);
  return made ? made : "";
}

std::string Expand(std::string text, const std::string& directory, const std::string& placeholder) {
  // Each search starts again from the beginning, so the directory must not itself contain the
  // placeholder, or the loop would never end.
  for (size_t at; (at = text.find(placeholder)) != std::string::npos;)
    text.replace(at, placeholder.size(), directory);
  return text;
}

std::string LastEngineCall(const std::vector<std::string>& log) {
  for (auto line = log.rbegin(); line != log.rend(); ++line) {
    // A line shorter than seven characters simply compares unequal, so it counts as a call.
    if (line->compare(0, 7, "unload ") != 0) return *line;
  }
  return std::string();
}

InstalledTree::InstalledTree(const std::string& directory)
    : mDirectory(directory.empty() ? MakeTemporaryDirectory() : directory),
      mScratch(MakeTemporaryDirectory()) {
  std::filesystem::create_directories(mDirectory);
  // Without an error code this copy throws on failure, since no test can do without the
  // executable. The file's permissions are copied too, which keeps it runnable.
  CopyIn(QUENDA_EXECUTABLE, "quenda");
  // In a folder whose path is near the platform's limit the names below may
  // not fit; the tree then lacks them, which is what such a test looks at.
  std::error_code tooLong;
  std::filesystem::copy_file(STANDIN_ENGINE, Path("libbrel.so"), tooLong);
  WriteFile("dependentlibs.list", "libbrel.so\n");
  std::filesystem::create_directory(Path("browser"), tooLong);
}

InstalledTree::~InstalledTree() {
  std::error_code ignored;
  // The error code overloads keep the destructor from throwing, for instance when a test has
  // already removed the folder.
  std::filesystem::remove_all(mDirectory, ignored);
  std::filesystem::remove_all(mScratch, ignored);
}

void InstalledTree::WriteFile(const std::string& name, const std::string& contents) const {
  std::ofstream(Path(name), std::ios::binary | std::ios::trunc) << contents;
}

void InstalledTree::CopyIn(const std::string& source, const std::string& name) const {
  std::filesystem::copy_file(source, Path(name), std::filesystem::copy_options::overwrite_existing);
}

void InstalledTree::Remove(const std::string& name) const { std::filesystem::remove(Path(name)); }

RunResult InstalledTree::Run(const std::vector<std::string>& arguments,
                             const std::vector<std::string>& environment) const {
  Invocation invocation;
  invocation.program = executable();
  invocation.arguments = arguments;
  invocation.environment = environment;
  return RunInvocation(invocation);
}

// The invocation is taken by value because the environment is extended here and execve needs
// writable pointers into its strings.
RunResult InstalledTree::RunInvocation(Invocation invocation) const {
  const std::string logPath = mScratch + "/log";
  const std::string inPath = mScratch + "/in", outPath = mScratch + "/out", errPath = mScratch + "/err";
  // A run that never reaches the engine writes no log, and an earlier run's log would then be read
  // as its own.
  std::filesystem::remove(logPath);
  std::ofstream(inPath, std::ios::binary | std::ios::trunc) << invocation.standardInput;

  // argv[0] may differ from the file that execve starts, which lets a test choose the name by
  // which the executable looks for itself.
  std::vector<std::string> argvText{invocation.argv0.empty() ? invocation.program : invocation.argv0};
  argvText.insert(argvText.end(), invocation.arguments.begin(), invocation.arguments.end());
  invocation.environment.push_back("STANDIN_LOG=" + logPath);
  // In a sanitizer build the sanitizers' settings of the test reach the
  // executable too; nothing else of the test's own environment does.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = getenv(name)) invocation.environment.push_back(std::string(name) + "=" + value);
  }
  // Pointers are collected only once both string vectors are complete, because a later push_back
  // could move the strings and leave the pointers dangling.
  std::vector<char*> argv, envp;
  for (std::string& text : argvText) argv.push_back(&text[0]);
  for (std::string& text : invocation.environment) envp.push_back(&text[0]);
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  const std::string& workingDirectory =
      invocation.workingDirectory.empty() ? mDirectory : invocation.workingDirectory;

  pid_t pid = fork();
  if (pid == 0) {
    int in = open(inPath.c_str(), O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Exit code 126 marks a failed setup and 127 below a failed execve, so neither looks like a
    // successful run.
    if (in < 0 || out < 0 || err < 0 || chdir(workingDirectory.c_str()) != 0) _exit(126);
    // The duplicates on descriptors 0 to 2 stay open across execve, so the program reads and
    // writes the scratch files.
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    execve(invocation.program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);

  RunResult result;
  // An exit with code 3 gives exitCode 3 and signal 0; death by SIGABRT gives exitCode -1 and
  // signal 6.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  result.coreDumped = WIFSIGNALED(status) && WCOREDUMP(status);
  result.standardOutput = ReadFile(outPath);
  result.standardError = ReadFile(errPath);
  // Only a run ended by a signal is filtered; after a normal exit the text is kept exactly as
  // written.
  if (WIFSIGNALED(status)) result.standardError = WithoutEmulatorNotice(result.standardError);
  result.log = Lines(ReadFile(logPath));
  return result;
}

}  // namespace quenda::testing
