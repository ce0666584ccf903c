// Describing code addresses through the dynamic linker, and the frame line
// formats.
#include <dlfcn.h>
#include <link.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "stackwalk/StackWalk.h"

namespace fs = std::filesystem;

// Loads a small module, asks the describer about addresses inside it and on the stack, and
// compares the record and the formatted line with values worked out independently through dlsym
// and the link map. Records start out filled with junk, so a field the describer fails to write
// shows up as a mismatch. The formatter is also driven directly with literal arguments, and the
// last test joins the two by formatting records the describer filled.
static_assert(sizeof(void*) != 4 || sizeof(QndCodeAddressDetails) == 256 + 4 + 256 + 4 + 256 + 4,
              "the record's layout is shared with the engine");
// With 4-byte pointers the fields start at 0, 256, 260, 516, 520 and 776, and the record ends at
// 780.
static_assert(offsetof(QndCodeAddressDetails, moduleOffset) == 256);
static_assert(offsetof(QndCodeAddressDetails, sourceLine) == 256 + sizeof(intptr_t) + 256);
static_assert(offsetof(QndCodeAddressDetails, symbolOffset) ==
              256 + sizeof(intptr_t) + 256 + 4 + 256);

namespace {

// The test module copied to `path` and loaded from there.
class LoadedModule {
 public:
  explicit LoadedModule(const std::string& path) : path_(path) {
    // The module's own path is loaded in place; copying the file onto itself would fail.
    if (path_ != QUENDA_TEST_MODULE) {
      fs::create_directories(fs::path(path_).parent_path());
      fs::copy_file(QUENDA_TEST_MODULE, path_, fs::copy_options::overwrite_existing);
    }
    handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  ~LoadedModule() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  void* handle() const { return handle_; }
  // The module's load base, as the link map records it.
  uintptr_t base() const {
    // Needs a non-null handle, so tests assert on handle() before they call this.
    link_map* map = nullptr;
    dlinfo(handle_, RTLD_DI_LINKMAP, &map);
    return map->l_addr;
  }

 private:
  std::string path_;
  void* handle_ = nullptr;
};

class TempDir {
 public:
  TempDir() {
    // A writable array, because mkdtemp replaces the six X's in place.
    char pattern[] = "/tmp/stackwalk-test-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

QndCodeAddressDetails Garbage() {
  QndCodeAddressDetails d;
  // Leaves no string terminated and no number zero, so neither an empty field nor a 0 can pass by
  // luck.
  memset(&d, 'x', sizeof d);
  return d;
}

}  // namespace

TEST(QndDescribeCodeAddress, NamesModuleAndSymbolAndCutsLongPaths) {
  TempDir dir;
  // Each folder name stays within the file system's 255-byte limit; the
  // whole path is well over 255 characters.
  std::string longPath =
      dir.path() + "/" + std::string(150, 'a') + "/" + std::string(150, 'b') + "/module.so";
  ASSERT_GT(longPath.size(), 300u);

  // The second path has 26 + 312 = 338 characters, so moduleName must hold its first 255 and the
  // terminator. Each pass unloads its module before the next begins, and the last does so before
  // the folder is deleted.
  for (const std::string& path : {std::string(QUENDA_TEST_MODULE), longPath}) {
    LoadedModule module(path);
    ASSERT_NE(module.handle(), nullptr) << dlerror();
    char* function = static_cast<char*>(dlsym(module.handle(), "QndTestModuleFunction"));
    ASSERT_NE(function, nullptr);

    QndCodeAddressDetails details = Garbage();
    // Three bytes past the symbol, so symbolOffset must be computed and cannot pass as a plain 0.
    EXPECT_TRUE(QndDescribeCodeAddress(function + 3, &details));
    EXPECT_EQ(std::string(details.moduleName), path.substr(0, 255));
    EXPECT_EQ(details.moduleOffset, intptr_t(uintptr_t(function + 3) - module.base()));
    EXPECT_STREQ(details.symbolName, "QndTestModuleFunction");
    EXPECT_EQ(details.symbolOffset, 3);
    EXPECT_STREQ(details.sourceFile, "");
    EXPECT_EQ(details.sourceLine, 0u);
  }
}

TEST(QndDescribeCodeAddress, AddressOutsideEveryModuleLeavesTheRecordCleared) {
  // A local variable's address belongs to no loaded module, yet the call still returns true and
  // must overwrite the junk.
  int onTheStack = 0;
  QndCodeAddressDetails details = Garbage();
  EXPECT_TRUE(QndDescribeCodeAddress(&onTheStack, &details));
  EXPECT_STREQ(details.moduleName, "");
  EXPECT_STREQ(details.sourceFile, "");
  EXPECT_STREQ(details.symbolName, "");
  EXPECT_EQ(details.moduleOffset, 0);
  EXPECT_EQ(details.sourceLine, 0u);
  EXPECT_EQ(details.symbolOffset, 0);
}

TEST(QndFormatCodeAddress, ThreeLineForms) {
  struct {
    uint32_t frame;
    const char *function, *library;
    intptr_t offset;
    const char* file;
    uint32_t line;
    const char* expected;
  } cases[] = {
      {3, "main", "libfoo.so", 0x1a2b, nullptr, 0, "#03: main[libfoo.so +0x1a2b]"},
      {3, nullptr, "libfoo.so", 0x1a2b, nullptr, 0, "#03: ??\?[libfoo.so +0x1a2b]"},
      {3, "", "libfoo.so", 0x1a2b, "", 0, "#03: ??\?[libfoo.so +0x1a2b]"},
      {3, nullptr, nullptr, 0, nullptr, 0, "#03: ??\? (??\?:??\?)"},
      {3, "main", "", 0x10, "", 9, "#03: ??\? (??\?:??\?)"},
      {7, "f", "libfoo.so", 0x10, "a.cpp", 42, "#07: f (a.cpp:42)"},
      {7, nullptr, nullptr, 0, "a.cpp", 42, "#07: ??\? (a.cpp:42)"},
      {123, "f", "lib", 0, nullptr, 0, "#123: f[lib +0x0]"},
      {0, "f", "lib", -1, nullptr, 0, "#00: f[lib +0xffffffff]"},
  };
  for (auto c : cases) {
    char buffer[128];
    QndFormatCodeAddress(buffer, sizeof buffer, c.frame, nullptr, c.function, c.library, c.offset,
                         c.file, c.line);
    EXPECT_STREQ(buffer, c.expected);
  }
}

TEST(QndFormatCodeAddress, CutsTheLineToTheBuffer) {
  char buffer[16];
  memset(buffer, '*', sizeof buffer);
  // Size 8 leaves room for seven characters and the terminator; buffer[8], the first byte beyond,
  // must keep its asterisk.
  QndFormatCodeAddress(buffer, 8, 3, nullptr, "main", "libfoo.so", 0x1a2b, nullptr, 0);
  EXPECT_STREQ(buffer, "#03: ma");
  EXPECT_EQ(buffer[8], '*');

  memset(buffer, '*', sizeof buffer);
  // With size 0 not even a terminator may be written.
  QndFormatCodeAddress(buffer, 0, 3, nullptr, "main", "libfoo.so", 0x1a2b, nullptr, 0);
  EXPECT_EQ(buffer[0], '*');
}

TEST(QndFormatCodeAddressDetails, FormatsADescription) {
  QndCodeAddressDetails details = Garbage();
  int onTheStack = 0;
  // Clears the junk, so the formatter sees empty file and library names and falls back to the
  // all-unknown form.
  QndDescribeCodeAddress(&onTheStack, &details);
  char buffer[600];
  QndFormatCodeAddressDetails(buffer, sizeof buffer, 5, &onTheStack, &details);
  EXPECT_STREQ(buffer, "#05: ??\? (??\?:??\?)");

  LoadedModule module(QUENDA_TEST_MODULE);
  ASSERT_NE(module.handle(), nullptr) << dlerror();
  char* function = static_cast<char*>(dlsym(module.handle(), "QndTestModuleFunction"));
  // Reuses the record, so nothing of the earlier description may remain.
  QndDescribeCodeAddress(function + 1, &details);
  QndFormatCodeAddressDetails(buffer, sizeof buffer, 5, function + 1, &details);
  char expected[600];
  // Expects the module path uncut, which holds only while it has at most 255 characters.
  snprintf(expected, sizeof expected, "#05: QndTestModuleFunction[%s +0x%lx]", QUENDA_TEST_MODULE,
           static_cast<unsigned long>(uintptr_t(function + 1) - module.base()));
  EXPECT_STREQ(buffer, expected);
}
