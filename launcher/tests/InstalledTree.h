// End-to-end test support: an installed tree in a temporary folder (the
// executable, the stand-in engine, its list file and the "browser" folder),
// and runs of the executable from it with a chosen command line, environment,
// working folder and standard input.
#pragma once

#include <string>
#include <vector>

namespace quenda::testing {

struct RunResult {
  int exitCode = -1;          // -1 when killed by a signal
  int signal = 0;             // the signal that killed it, 0 when it exited
  bool coreDumped = false;    // the wait status says a core file was written
  std::string standardOutput;
  std::string standardError;  // without the emulator's notice of a signal
  std::vector<std::string> log;  // the stand-in engine's call log, by line
};

struct Invocation {
  std::string program;                    // path handed to execve
  std::string argv0;                      // empty: the program's path
  std::vector<std::string> arguments;     // after argv[0]
  std::vector<std::string> environment;   // "NAME=value"; the call log is added
  std::string workingDirectory;           // empty: the tree's folder
  std::string standardInput;
};

class InstalledTree {
 public:
  // Installs into a new folder under /tmp, or at `directory` when given
  // (which must not exist yet).
  explicit InstalledTree(const std::string& directory = std::string());
  ~InstalledTree();
  InstalledTree(const InstalledTree&) = delete;
  InstalledTree& operator=(const InstalledTree&) = delete;

  const std::string& dir() const { return mDirectory; }
  std::string Path(const std::string& name) const { return mDirectory + "/" + name; }
  std::string executable() const { return Path("quenda"); }

  void WriteFile(const std::string& name, const std::string& contents) const;
  void CopyIn(const std::string& source, const std::string& name) const;
  void Remove(const std::string& name) const;

  // Runs the tree's executable with `arguments` and `environment`.
  RunResult Run(const std::vector<std::string>& arguments,
                const std::vector<std::string>& environment = {}) const;
  RunResult RunInvocation(Invocation invocation) const;

 private:
  std::string mDirectory;
  std::string mScratch;  // holds the run's captured output, outside the tree
};

// A new empty folder under /tmp.
std::string MakeTemporaryDirectory();

// The whole contents of a file; empty if it cannot be read.
std::string ReadFile(const std::string& path);

// `text` with every `placeholder` ("$DIR" unless given) replaced by `directory`.
std::string Expand(std::string text, const std::string& directory,
                   const std::string& placeholder = "$DIR");

// The engine's last call from the launcher in a run's call log: the last
// line before unloading (empty if there is none).
std::string LastEngineCall(const std::vector<std::string>& log);

}  // namespace quenda::testing
