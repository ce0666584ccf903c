// The crash routines exported to the whole process: QND_CrashOOL,
// QND_CrashPrintf, qndalloc_abort and the process's abort, and what they
// leave behind for the crash report (failure/CrashExplanations.h).
#include "failure/Assertions.h"

#include "failure/CrashExplanations.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

extern "C" {
const char* gQndCrashReason = nullptr;
}

namespace {

constexpr size_t sPrintfCrashReasonSize = 1024;

// 0 until a formatted crash begins; set once, by compare-and-swap, so that a
// second thread crashing at the same time never touches the buffer.
uint32_t sCrashInProgress = 0;

// Receives the formatted explanation; read from the dead process.
char sCrashReasonBuffer[sPrintfCrashReasonSize];

// The message of the last qndalloc_abort, for the crash report.
const char* volatile sAbortMessage = nullptr;

}  // namespace

extern "C" void QND_CrashOOL(int, const char*) { QND_CrashSequence(); }

extern "C" void QND_CrashPrintf(uint32_t, const char* format, ...) {
  uint32_t expected = 0;
  if (!__atomic_compare_exchange_n(&sCrashInProgress, &expected, 1, false,
                                   __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    QND_CrashSequence();
  }
  va_list args;
  va_start(args, format);
  int ret = vsnprintf(sCrashReasonBuffer, sPrintfCrashReasonSize, format, args);
  va_end(args);
  if (ret < 0 || size_t(ret) >= sPrintfCrashReasonSize) {
    fprintf(stderr, "Assertion failure: %s, at %s:%d\n",
            "ret >= 0 && size_t(ret) < sPrintfCrashReasonSize (Could not write "
            "the explanation string to the supplied buffer!)",
            "Assertions", 58);
    fflush(stderr);
  }
  QND_CrashSequence();
}

void qndalloc_abort(const char* message) {
  sAbortMessage = message;
  fputs(message, stderr);
  fputc('\n', stderr);
  QND_CRASH();
}

// Every library of the process binds its abort calls to this definition.
extern "C" void abort() noexcept {
  qndalloc_abort("Redirecting call to abort() to qndalloc_abort\n");
}

namespace quenda {

const char* FormattedCrashExplanation() {
  return __atomic_load_n(&sCrashInProgress, __ATOMIC_ACQUIRE) != 0 ? sCrashReasonBuffer : nullptr;
}

const char* AbortMessage() { return sAbortMessage; }

}  // namespace quenda
