// Shell command `crash KIND`: crashes the process in a known function of
// the stand-in, to try crash reports (see the top README, "Crash reports").
// Each kind is a function of its own, exported from the library and never
// inlined, so that it is found by name among a report's first frames.
//
// `crash reports DIR` turns reports on through qnd_enable_crash_reports.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "crash_reports/CrashReports.h"
#include "engine_standin/ShellCommand.h"
#include "failure/Assertions.h"

namespace standin {

// Read through volatile so that the compiler neither sees the fault coming
// nor folds it away.
int* volatile gNullPointer = nullptr;
volatile int gZero = 0;
volatile int gDividend = 7;
volatile int gRecursionStop = -1;

__attribute__((noinline)) void CrashNullWrite() { *gNullPointer = 1; }

__attribute__((noinline)) void CrashAbort() {
  abort();
  __asm__ volatile("");  // the call is not the function's last instruction
}

__attribute__((noinline)) void CrashWithReason() { QND_CRASH("a reason"); }

__attribute__((noinline)) void CrashDoubleRelease() {
  void* volatile block = malloc(24);
  free(block);
  free(block);
}

__attribute__((noinline)) void CrashIllegalInstruction() { __asm__ volatile("ud2"); }

__attribute__((noinline)) void CrashTrap() { __asm__ volatile("int3"); }

__attribute__((noinline)) int CrashDivideByZero() { return gDividend / gZero; }

__attribute__((noinline)) int CrashRecursion(int depth) {
  volatile char frame[256];
  frame[0] = char(depth);
  if (depth == gRecursionStop) return 0;
  return CrashRecursion(depth + 1) + frame[0];
}

pthread_barrier_t gCrashBarrier;

// A thread that crashes; with a barrier, together with the others.
__attribute__((noinline)) void* CrashInThread(void* barrier) {
  if (barrier != nullptr) pthread_barrier_wait(static_cast<pthread_barrier_t*>(barrier));
  *gNullPointer = 2;
  return nullptr;
}

}  // namespace standin

namespace {

using namespace standin;

int CrashInThreads(int count) {
  pthread_t threads[2];
  pthread_barrier_t* barrier = count > 1 ? &gCrashBarrier : nullptr;
  if (barrier != nullptr) pthread_barrier_init(barrier, nullptr, unsigned(count));
  for (int i = 0; i < count; i++) pthread_create(&threads[i], nullptr, CrashInThread, barrier);
  for (int i = 0; i < count; i++) pthread_join(threads[i], nullptr);
  return 0;
}

const struct {
  const char* kind;
  int (*crash)();
} kKinds[] = {
    {"null-write", [] { CrashNullWrite(); return 0; }},
    {"abort", [] { CrashAbort(); return 0; }},
    {"reason", [] { CrashWithReason(); return 0; }},
    {"double-release", [] { CrashDoubleRelease(); return 0; }},
    {"illegal", [] { CrashIllegalInstruction(); return 0; }},
    {"trap", [] { CrashTrap(); return 0; }},
    {"divide", [] { return CrashDivideByZero(); }},
    {"recursion", [] { return CrashRecursion(0); }},
    {"thread", [] { return CrashInThreads(1); }},
    {"two-threads", [] { return CrashInThreads(2); }},
};

int RunCrash(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "reports") == 0) {
    if (qnd_enable_crash_reports(argv[2])) return 0;
    fprintf(stderr, "crash: reports could not be turned on for '%s'\n", argv[2]);
    return 1;
  }
  if (argc == 2) {
    for (const auto& kind : kKinds) {
      if (strcmp(argv[1], kind.kind) == 0) return kind.crash();
    }
  }
  fprintf(stderr, "usage: crash KIND | crash reports DIR; KIND is one of");
  for (const auto& kind : kKinds) fprintf(stderr, " %s", kind.kind);
  fprintf(stderr, "\n");
  return 2;
}

}  // namespace

STANDIN_SHELL_COMMAND(crash, "crash KIND | reports DIR  -- crash the process (try `crash help`)",
                      RunCrash);
