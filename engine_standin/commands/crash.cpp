// Shell command `crash KIND`: crashes the process in a known function of
// the stand-in, to try crash reports (see the top README, "Crash reports").
// Each kind is a function of its own, exported from the library and never
// inlined, so that it is found by name among a report's first frames.
//
// `crash reports DIR` turns reports on through qnd_enable_crash_reports;
// `crash catch` installs a SIGSEGV handler of the engine's own (it says so
// on standard error and exits with status 70), to see that it still runs
// after a report; `crash handlers` prints the disposition of each signal a
// crash report catches.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "crash_reports/CrashReports.h"
#include "engine_standin/ShellCommand.h"
#include "failure/Assertions.h"
#include "failure/Infallible.h"

namespace standin {

// Read through volatile so that the compiler neither sees the fault coming
// nor folds it away. The undefined behaviour sanitizer is kept out of the
// crashing functions: the crash itself is what they are for.
#define STANDIN_CRASH_FUNCTION __attribute__((noinline, no_sanitize("undefined")))
int* volatile gNullPointer = nullptr;
volatile int gZero = 0;
volatile int gDividend = 7;
volatile int gRecursionStop = -1;

STANDIN_CRASH_FUNCTION void CrashNullWrite() { *gNullPointer = 1; }

STANDIN_CRASH_FUNCTION void CrashAbort() {
  abort();
  __asm__ volatile("");  // the call is not the function's last instruction
}

STANDIN_CRASH_FUNCTION void CrashWithReason() { QND_CRASH("a reason"); }

STANDIN_CRASH_FUNCTION void CrashFormatted() { QND_CrashPrintf(0, "fmt %d", 42); }

STANDIN_CRASH_FUNCTION void CrashOutOfMemory() {
  void* volatile block = qnd_xmalloc(size_t(0xfffff000u));
  (void)block;
}

// A leaf that sets up no frame (so that the frame pointer is still its
// caller's) and writes through a null pointer; with call-frame information,
// as the compiler gives its own functions.
extern "C" void StandinFramelessLeaf();
__asm__(
    ".pushsection .text\n"
    ".hidden StandinFramelessLeaf\n"
    ".type StandinFramelessLeaf, @function\n"
    "StandinFramelessLeaf:\n"
    ".cfi_startproc\n"
    "xorl %eax, %eax\n"
    "movl $3, (%eax)\n"
    "ret\n"
    ".cfi_endproc\n"
    ".size StandinFramelessLeaf, . - StandinFramelessLeaf\n"
    ".popsection\n");

STANDIN_CRASH_FUNCTION void CrashInFramelessLeaf() {
  StandinFramelessLeaf();
  __asm__ volatile("");  // the call is not the function's last instruction
}

STANDIN_CRASH_FUNCTION void CrashDoubleRelease() {
  void* volatile block = malloc(24);
  free(block);
  free(block);
}

STANDIN_CRASH_FUNCTION void CrashIllegalInstruction() { __asm__ volatile("ud2"); }

STANDIN_CRASH_FUNCTION void CrashTrap() { __asm__ volatile("int3"); }

STANDIN_CRASH_FUNCTION int CrashDivideByZero() {
  int quotient;
  __asm__ volatile("cltd\n\tidivl %1" : "=a"(quotient) : "r"(gZero), "a"(gDividend) : "edx");
  return quotient;
}

STANDIN_CRASH_FUNCTION int CrashRecursion(int depth) {
  volatile char frame[256];
  frame[0] = char(depth);
  if (depth == gRecursionStop) return 0;
  return CrashRecursion(depth + 1) + frame[0];
}

pthread_barrier_t gCrashBarrier;

// A thread that crashes; with a barrier, together with the others.
STANDIN_CRASH_FUNCTION void* CrashInThread(void* barrier) {
  if (barrier != nullptr) pthread_barrier_wait(static_cast<pthread_barrier_t*>(barrier));
  *gNullPointer = 2;
  return nullptr;
}

}  // namespace standin

namespace {

using namespace standin;

// It aligns its own stack: a user-mode emulator may enter handlers on a
// stack aligned to 4 bytes only, which the address sanitizer misreads.
__attribute__((force_align_arg_pointer)) void CaughtByTheEngine(int signal) {
  char text[] = "standin: caught signal 00\n";
  text[23] = char('0' + signal / 10);
  text[24] = char('0' + signal % 10);
  if (write(STDERR_FILENO, text, sizeof text - 1) < 0) _exit(71);
  _exit(70);
}

int CatchSegmentationFaults() {
  struct sigaction action = {};
  action.sa_handler = CaughtByTheEngine;
  return sigaction(SIGSEGV, &action, nullptr) == 0 ? 0 : 1;
}

int PrintHandlers() {
  static const struct {
    int signal;
    const char* name;
  } kSignals[] = {{SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"},   {SIGILL, "SIGILL"}, {SIGFPE, "SIGFPE"},
                  {SIGABRT, "SIGABRT"}, {SIGTRAP, "SIGTRAP"}, {SIGSYS, "SIGSYS"}};
  for (const auto& s : kSignals) {
    struct sigaction action;
    if (sigaction(s.signal, nullptr, &action) != 0) return 1;
    const char* disposition = (action.sa_flags & SA_SIGINFO) != 0 ? "handler"
                              : action.sa_handler == SIG_DFL     ? "default"
                              : action.sa_handler == SIG_IGN     ? "ignored"
                                                                 : "handler";
    printf("%s %s%s\n", s.name, disposition, (action.sa_flags & SA_ONSTACK) != 0 ? " on-stack" : "");
  }
  stack_t alternate;
  if (sigaltstack(nullptr, &alternate) != 0) return 1;
  printf("alternate stack %s\n", (alternate.ss_flags & SS_DISABLE) != 0 ? "off" : "on");
  return 0;
}

// A thread that blocks every signal, so that it cannot answer a crash
// handler's question; it sleeps until the process ends.
pid_t gBlockedThread = 0;

void* BlockEverySignal(void* barrier) {
  gBlockedThread = gettid();
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, nullptr);
  pthread_barrier_wait(static_cast<pthread_barrier_t*>(barrier));
  for (;;) pause();
}

int CrashBesideABlockedThread() {
  pthread_t thread;
  pthread_barrier_init(&gCrashBarrier, nullptr, 2);
  pthread_create(&thread, nullptr, BlockEverySignal, &gCrashBarrier);
  pthread_barrier_wait(&gCrashBarrier);
  printf("blocked thread %d\n", int(gBlockedThread));
  fflush(stdout);
  CrashNullWrite();
  return 0;
}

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
    {"formatted", [] { CrashFormatted(); return 0; }},
    {"out-of-memory", [] { CrashOutOfMemory(); return 0; }},
    {"frameless-leaf", [] { CrashInFramelessLeaf(); return 0; }},
    {"double-release", [] { CrashDoubleRelease(); return 0; }},
    {"illegal", [] { CrashIllegalInstruction(); return 0; }},
    {"trap", [] { CrashTrap(); return 0; }},
    {"divide", [] { return CrashDivideByZero(); }},
    {"recursion", [] { return CrashRecursion(0); }},
    {"thread", [] { return CrashInThreads(1); }},
    {"two-threads", [] { return CrashInThreads(2); }},
    {"blocked-thread", CrashBesideABlockedThread},
    {"catch", CatchSegmentationFaults},
    {"handlers", PrintHandlers},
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
