// Infallible allocation: the out-of-memory report (each run in a child
// process, which it ends), the size each function reports, the handler that
// runs before the report, and the failures that are handed back instead.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "failure/Assertions.h"
#include "failure/Infallible.h"
#include "testsupport/ChildProcess.h"

using quenda::testing::ChildResult;
using quenda::testing::RunInChild;

namespace {

// The field is pasted in unchanged, so a caller passes the full sixteen digits, zero-padded and in
// upper case, without the 0x.
std::string OomMessage(const char* field) {
  return std::string("out of memory: 0x") + field + " bytes requested\n";
}

// The report must end in a fault at address 0, and standard error is compared whole, so a second
// report or a stray line of output fails the check as well.
void ExpectOomReport(const ChildResult& r, const char* field) {
  EXPECT_TRUE(r.signaled);
  EXPECT_EQ(r.signal, SIGSEGV);
  EXPECT_TRUE(r.faulted);
  EXPECT_EQ(r.faultAddress, 0u);
  EXPECT_EQ(r.crashReason, "QND_CRASH()");
  EXPECT_EQ(r.standardError, OomMessage(field));
}

// Far more than a 32-bit process can ever be given.
constexpr size_t kImpossible = 0xfffff000;

}  // namespace

TEST(OutOfMemory, ReportWritesTheSizeInUpperCaseHexadecimal) {
  struct Case {
    size_t size;
    const char* field;
  } cases[] = {
      {0x12345, "0000000000012345"},
      {0xFFFFFFFF, "00000000FFFFFFFF"},
      {0xabc0, "000000000000ABC0"},
      {0, "0000000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    ExpectOomReport(RunInChild([&] { qndalloc_handle_oom(c.size); }), c.field);
  }
}

namespace {
// The number is printed with each call, so a handler that ran twice would show up as a "handler 2"
// line.
int sHandlerCalls = 0;
void WriteHandlerCall(size_t size) {
  char line[64];
  // The longest line, with a ten-digit count and sixteen hexadecimal digits, stays well under 64
  // bytes, so n is also the number of bytes held in the buffer.
  int n = snprintf(line, sizeof line, "handler %d: %#zx\n", ++sHandlerCalls, size);
  ssize_t ignored = write(STDERR_FILENO, line, size_t(n));
  (void)ignored;
}
}  // namespace

TEST(OutOfMemory, HandlerRunsOnceWithTheSizeBeforeTheReportAndCanBeRemoved) {
  ChildResult r = RunInChild([] {
    qndalloc_set_oom_abort_handler(WriteHandlerCall);
    qndalloc_handle_oom(0x12345);
  });
  // One comparison of the whole text proves three things: the handler ran once, it got the size,
  // and its line came before the report.
  EXPECT_EQ(r.standardError, "handler 1: 0x12345\n" + OomMessage("0000000000012345"));

  ChildResult removed = RunInChild([] {
    qndalloc_set_oom_abort_handler(WriteHandlerCall);
    qndalloc_set_oom_abort_handler(nullptr);
    qndalloc_handle_oom(1);
  });
  ExpectOomReport(removed, "0000000000000001");
}

// In the calloc case 0x1000000 * 0x400 is 2^34, which a 32-bit size_t can't hold; the report still
// shows 0x400, the second argument alone. In the realloc case the inner 16-byte request has to
// succeed, so that the report comes from realloc.
TEST(OutOfMemory, EachFunctionReportsItsOwnSize) {
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* field;
  } cases[] = {
      {"malloc", [] { qnd_xmalloc(kImpossible); }, "00000000FFFFF000"},
      {"calloc reports the element size", [] { qnd_xcalloc(0x1000000, 0x400); }, "0000000000000400"},
      {"realloc", [] { qnd_xrealloc(qnd_xmalloc(16), kImpossible); }, "00000000FFFFF000"},
      {"valloc", [] { qnd_xvalloc(kImpossible); }, "00000000FFFFF000"},
      {"memalign", [] { qnd_xmemalign(64, kImpossible); }, "00000000FFFFF000"},
      {"posix_memalign", [] {
         void* p;
         qnd_xposix_memalign(&p, 64, kImpossible);
       }, "00000000FFFFF000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectOomReport(RunInChild(c.call), c.field);
  }
}

TEST(Infallible, FailuresThatAreNotOutOfMemoryAreHandedBack) {
  ChildResult r = RunInChild([] {
    // An address no allocation would have, so that a write to p by the failing call below is
    // noticed.
    void* p = reinterpret_cast<void*>(1);
    // Alignment 3 is no power of two, which gives 22 (EINVAL). The exit codes 2 and 3 tell the
    // parent which of the two checks failed.
    if (qnd_xposix_memalign(&p, 3, 16) != 22) _exit(2);
    if (p != reinterpret_cast<void*>(1)) _exit(3);
    // Whatever malloc(0) gives, null included, comes back without a report.
    free(qnd_xmalloc(0));
    free(qnd_xrealloc(nullptr, 0));
    free(qnd_xcalloc(0, 8));
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.standardError, "");
}

TEST(Infallible, SuccessReturnsTheAllocation) {
  char* s = qnd_xstrdup("quenda");
  EXPECT_STREQ(s, "quenda");
  char* t = qnd_xstrndup("quenda", 3);
  EXPECT_STREQ(t, "que");
  // Three characters and the terminator need 4 bytes; the block may be larger.
  EXPECT_GE(qnd_malloc_usable_size(t), 4u);
  EXPECT_EQ(qnd_malloc_size_of(t), qnd_malloc_usable_size(t));
  EXPECT_EQ(qnd_malloc_usable_size(nullptr), 0u);
  void* aligned = nullptr;
  ASSERT_EQ(qnd_xposix_memalign(&aligned, 256, 100), 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % 256, 0u);
  // 24 is a multiple of the pointer size but no power of two. The variable still has to hold the
  // earlier block afterwards, because it is freed below.
  EXPECT_EQ(qnd_posix_memalign(&aligned, 24, 100), 22);
  free(s);
  free(t);
  free(aligned);
}
