// The sanitizer build's allocation family (QUENDA_ASAN): a program that
// exports it as the executable does hands every block of the process, the C
// library's included, to the sanitizer's allocator, so that errors on them
// are reported and the statistics record follows its counters.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "memory/Stats.h"
#include "memory/tests/ObjectSizeLimit.h"
#include "testsupport/ChildProcess.h"

namespace {

using quenda::testing::ChildResult;
using quenda::testing::RunInChild;

// Keeps the compiler from proving the access wrong or dropping it.
char* volatile sBlock;

bool Reported(const ChildResult& r, const char* kind) {
  return r.exited && r.exitCode != 0 && r.standardError.find(kind) != std::string::npos;
}

TEST(SanitizerAllocator, ErrorsOnTheProcesssBlocksAreReported) {
  struct {
    const char* name;
    void (*body)();
    const char* report;
  } const cases[] = {
      {"a write past a block from malloc",
       [] {
         sBlock = static_cast<char*>(malloc(16));
         sBlock[16] = 1;
       },
       "heap-buffer-overflow"},
      {"a read after free",
       [] {
         sBlock = strdup("freed");
         free(sBlock);
         printf("%c", sBlock[0]);
       },
       "heap-use-after-free"},
      {"a second free of a block the C library allocated",
       [] {
         FILE* file = fopen("/proc/self/stat", "r");
         char* line = nullptr;
         size_t size = 0;
         if (file == nullptr || getline(&line, &size, file) < 0) _exit(2);
         fclose(file);
         free(line);
         free(line);
       },
       "attempting double-free"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_TRUE(Reported(RunInChild(test.body), test.report));
  }
}

TEST(SanitizerAllocator, StatisticsFollowTheSanitizersCounters) {
  jemalloc_stats_record before, during;
  jemalloc_stats(&before);
  void* block = malloc(1 << 20);
  ASSERT_NE(block, nullptr);
  jemalloc_stats(&during);
  free(block);
  EXPECT_GE(during.allocated, before.allocated + (1 << 20));
  EXPECT_GE(during.mapped, during.allocated);
  EXPECT_EQ(during.abort_on_error, 1);
}

}  // namespace

TEST(SanitizerAllocator, RequestsAboveTheObjectLimitAreRefused) { ExpectRequestsAboveTheObjectLimitRefused(); }
