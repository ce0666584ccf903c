// Finding the executable from argv[0] or through PATH, and the one failure
// that cannot be brought about from outside: no memory for the copy of PATH.
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "launcher/Launcher.h"
#include "launcher/tests/InstalledTree.h"
#include "testsupport/ChildProcess.h"

// strdup as the launcher sees it in this test program, failing on request.
static bool sStrdupFails = false;
// Being defined in the test executable, this strdup is the one that launcher code linked into it
// calls. The copy comes from malloc, so the caller's ordinary free still matches it.
extern "C" char* strdup(const char* text) {
  if (sStrdupFails) return nullptr;
  size_t size = strlen(text) + 1;
  char* copy = static_cast<char*>(malloc(size));
  if (copy != nullptr) memcpy(copy, text, size);
  return copy;
}

namespace quenda {
namespace {

TEST(FindExecutablePath, ResolvesDirectlyOrThroughPath) {
  std::string dir = testing::MakeTemporaryDirectory();
  std::filesystem::create_directories(dir + "/sub");
  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // link to it is made.
  std::ofstream(dir + "/sub/prog") << "not executable, only existing";
  ASSERT_EQ(symlink((dir + "/sub/prog").c_str(), (dir + "/link").c_str()), 0);
  // At 5000 characters this entry exceeds PATH_MAX (4096 on Linux), so the "link" case passes only
  // if the search gets beyond it to $DIR.
  std::string longEntry(5000, 'p');
  struct {
    const char* argv0;
    std::string path;  // "(unset)" unsets PATH
    Result result;
    std::string found;
  } const cases[] = {
      {"$DIR/link", "(unset)", RESULT_OK, "$DIR/sub/prog"},
      {"$DIR/sub/../sub/prog", "(unset)", RESULT_OK, "$DIR/sub/prog"},
      {"prog", "/nonexistent::$DIR/sub:", RESULT_OK, "$DIR/sub/prog"},
      {"link", ":" + longEntry + ":$DIR", RESULT_OK, "$DIR/sub/prog"},
      {"sub/prog", "$DIR", RESULT_OK, "$DIR/sub/prog"},  // a slash that does not resolve here
      {"prog", "(unset)", RESULT_FAILURE, ""},
      {"prog", "::", RESULT_FAILURE, ""},
      {"$DIR/missing", "$DIR/sub", RESULT_FAILURE, ""},
  };
  char saved[PATH_MAX];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  // From the root, relative names such as "sub/prog" find nothing in the working folder, so only
  // PATH can lead to them.
  ASSERT_EQ(chdir("/"), 0);
  for (const auto& test : cases) {
    std::string path = testing::Expand(test.path, dir);
    if (test.path == "(unset)") {
      unsetenv("PATH");
    } else {
      setenv("PATH", path.c_str(), 1);
    }
    char buffer[kPathBufferSize] = "";
    std::string argv0 = testing::Expand(test.argv0, dir);
    // EXPECT rather than ASSERT lets the loop finish after a mismatch, so the working folder is
    // still restored and the tree removed.
    EXPECT_EQ(FindExecutablePath(argv0.c_str(), buffer), test.result) << argv0 << " " << test.path;
    if (test.result == RESULT_OK) {
      EXPECT_EQ(buffer, testing::Expand(test.found, dir)) << argv0;
    }
  }
  ASSERT_EQ(chdir(saved), 0);
  std::filesystem::remove_all(dir);
}

TEST(InitEngine, NoMemoryForTheCopyOfPath) {
  testing::ChildResult child = testing::RunInChild([] {
    setenv("PATH", "/usr/bin:/bin", 1);
    sStrdupFails = true;
    // The name has no slash and does not exist in the working folder, so the lookup must turn to
    // PATH, where the copy fails.
    Result result = InitEngine("quenda-not-on-path", nullptr);
    // The result leaves the child as its exit code, and _exit skips the exit handlers inherited
    // from the test program.
    _exit(result == RESULT_OUT_OF_MEMORY ? 0 : 1);
  });
  EXPECT_EQ(child.exitCode, 0);
  EXPECT_EQ(child.standardError, "Couldn't find the application directory.\n");
}

}  // namespace
}  // namespace quenda
