// Loading in-process: the getter and the entry points come from the library
// loaded last; a missing name fails the resolution without stopping the walk.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "engine_loading/EngineLoader.h"
#include "engine_loading/EntryPoints.h"

namespace quenda {
namespace {

TEST(EngineLoader, EntryPointsComeFromTheLibraryLoadedLast) {
  char pattern[] = "/tmp/quenda-loader-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string dir = pattern;
  std::filesystem::copy_file(TRACE_LIBRARY_A, dir + "/liba.so");
  std::filesystem::copy_file(TRACE_LIBRARY_GETTER, dir + "/libgetter.so");
  std::ofstream(dir + "/dependentlibs.list") << "liba.so\nlibgetter.so\n";

  unsetenv("QND_RUN_GTEST");
  ASSERT_NE(PellixGlueLoad((dir + "/libbrel.so").c_str()), nullptr);

  void* getter = nullptr;
  void* missing = &getter;
  void* onlyInFirst = &getter;
  void* found = nullptr;
  const EntryPoint table[] = {
      {"VK_GetFrozenFunctions", &getter},
      {"NoSuchEntryPoint", &missing},
      {"trace_a", &onlyInFirst},  // exported by the first library only
      {"trace_getter", &found},
      {nullptr, nullptr},
  };
  EXPECT_EQ(ResolveEntryPoints(table), RESULT_ENTRY_POINT_MISSING);
  EXPECT_NE(getter, nullptr);
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(onlyInFirst, nullptr);
  EXPECT_NE(found, nullptr);

  const EntryPoint empty[] = {{nullptr, nullptr}};
  EXPECT_EQ(ResolveEntryPoints(empty), RESULT_OK);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quenda
