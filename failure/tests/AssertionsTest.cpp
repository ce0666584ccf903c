// Crash paths, each run in a child process: how it dies, where it faults,
// what it writes and which reason it leaves behind.
#include <signal.h>
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "failure/Assertions.h"
#include "testsupport/ChildProcess.h"

using quenda::testing::ChildResult;
using quenda::testing::RunInChild;

namespace {

void ExpectCrashAtZero(const ChildResult& r) {
  EXPECT_TRUE(r.signaled);
  EXPECT_EQ(r.signal, SIGSEGV);
  ASSERT_TRUE(r.faulted);
  EXPECT_EQ(r.faultAddress, 0u);
}

const char kAssertionReport[] =
    "Assertion failure: ret >= 0 && size_t(ret) < sPrintfCrashReasonSize "
    "(Could not write the explanation string to the supplied buffer!), at "
    "Assertions:58\n";

}  // namespace

TEST(Crash, AbortRedirectsWithAnEmptyLineAndRecordsTheReason) {
  ChildResult r = RunInChild([] { abort(); });
  ExpectCrashAtZero(r);
  EXPECT_EQ(r.standardError, "Redirecting call to abort() to qndalloc_abort\n\n");
  EXPECT_EQ(r.crashReason, "QND_CRASH()");
}

TEST(Crash, QndallocAbortWritesTheMessageAndANewline) {
  ChildResult r = RunInChild([] { qndalloc_abort("out of luck"); });
  ExpectCrashAtZero(r);
  EXPECT_EQ(r.standardError, "out of luck\n");
  EXPECT_EQ(r.crashReason, "QND_CRASH()");
}

TEST(Crash, MacroRecordsItsLiteral) {
  ChildResult plain = RunInChild([] { QND_CRASH(); });
  ExpectCrashAtZero(plain);
  EXPECT_EQ(plain.crashReason, "QND_CRASH()");
  EXPECT_EQ(plain.standardError, "");

  ChildResult explained = RunInChild([] { QND_CRASH("CLOCK_MONOTONIC is absent!"); });
  ExpectCrashAtZero(explained);
  EXPECT_EQ(explained.crashReason, "QND_CRASH(CLOCK_MONOTONIC is absent!)");
}

TEST(Crash, OutOfLineCrashLeavesTheReasonAndWritesNothing) {
  ChildResult r = RunInChild([] { QND_CrashOOL(3730, "i >= arena_chunk_header_npages"); });
  ExpectCrashAtZero(r);
  EXPECT_EQ(r.crashReason, "(null)");
  EXPECT_EQ(r.standardError, "");
}

TEST(Crash, FormattedCrashReportsOnlyAnExplanationThatDoesNotFit) {
  struct Case {
    size_t length;
    const char* expectedError;
  } cases[] = {
      {0, ""},
      {1023, ""},
      {1024, kAssertionReport},
      {5000, kAssertionReport},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::string explanation(c.length, 'x');
    ChildResult r = RunInChild([&] { QND_CrashPrintf(7, "%s", explanation.c_str()); });
    ExpectCrashAtZero(r);
    EXPECT_EQ(r.standardError, c.expectedError);
    EXPECT_EQ(r.crashReason, "(null)");
  }
}

// Once a formatted crash has begun, any later one crashes at once without
// formatting. The child's fault handler stands in for a second thread that
// enters while the first crash is under way: its explanation does not fit,
// so a second formatting would print the assertion report.
void CrashAgainFromHandler(int) {
  static std::string huge(5000, 'y');
  QND_CrashPrintf(0, "%s", huge.c_str());
}

TEST(Crash, SecondFormattedCrashDoesNotFormat) {
  ChildResult r = RunInChild([] {
    struct sigaction action = {};
    action.sa_handler = CrashAgainFromHandler;
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigaction(SIGSEGV, &action, nullptr);
    QND_CrashPrintf(0, "first %d", 1);
  });
  EXPECT_TRUE(r.signaled);
  EXPECT_EQ(r.signal, SIGSEGV);
  EXPECT_EQ(r.standardError, "");
}
