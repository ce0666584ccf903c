// Gathering every thread's registers at a crash (see Threads.h): the
// writer lists /proc/self/task with getdents64, sends each other thread a
// real-time signal with tgkill, and polls their records for at most the
// bound (a thread whose status shows the signal blocked is not asked);
// each asked thread copies its interrupted context into its record in the
// handler and stays there until released.
#include "crash_reports/Threads.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace quenda::crash_reports {
namespace {

constexpr size_t kMaxThreads = 512;
// How long an answering thread waits to be released: as long as another
// crashing thread waits for the writer (Handler.cpp).
constexpr int kHoldSteps = 30000;  // × 1 ms

// Each record is written by the writer (tid, name, state) before the thread
// is asked, then by the thread itself (registers, then sAnswered[i]).
ThreadRecord sThreads[kMaxThreads];
int sAnswered[kMaxThreads];
size_t sThreadCount = 0;
int sReleased = 0;
// The disposition of ThreadContextSignal() before the crash, put back on
// release (an engine's handler that survives a crash keeps its signal)
// when every asked thread answered: a signal still pending must find ours,
// which then returns at once, and not a default action that ends the
// process by another signal.
struct sigaction sPreviousAction;
bool sEveryoneAnswered = false;

// Threads that crashed while another writes, with their crash contexts.
constexpr size_t kMaxAlsoCrashed = 16;
struct AlsoCrashed {
  pid_t tid;
  int ready;
  gregset_t registers;
};
AlsoCrashed sAlsoCrashed[kMaxAlsoCrashed];
unsigned sAlsoCrashedCount = 0;

const AlsoCrashed* FindAlsoCrashed(pid_t tid) {
  unsigned n = __atomic_load_n(&sAlsoCrashedCount, __ATOMIC_ACQUIRE);
  for (unsigned i = 0; i < n && i < kMaxAlsoCrashed; i++) {
    if (sAlsoCrashed[i].tid == tid && __atomic_load_n(&sAlsoCrashed[i].ready, __ATOMIC_ACQUIRE)) {
      return &sAlsoCrashed[i];
    }
  }
  return nullptr;
}

// The handler of ThreadContextSignal(): finds the caller's record, fills
// it, and waits to be released. It aligns its own stack: a user-mode
// emulator may enter handlers on a stack aligned to 4 bytes only.
__attribute__((force_align_arg_pointer)) void OnAsked(int, siginfo_t*, void* context) {
  pid_t self = gettid();
  size_t count = __atomic_load_n(&sThreadCount, __ATOMIC_ACQUIRE);
  for (size_t i = 0; i < count; i++) {
    if (sThreads[i].tid != self) continue;
    if (const AlsoCrashed* crashed = FindAlsoCrashed(self)) {
      memcpy(sThreads[i].registers, crashed->registers, sizeof(gregset_t));
      sThreads[i].state = ThreadState::kAlsoCrashed;
    } else {
      memcpy(sThreads[i].registers, static_cast<const ucontext_t*>(context)->uc_mcontext.gregs,
             sizeof(gregset_t));
    }
    __atomic_store_n(&sAnswered[i], 1, __ATOMIC_RELEASE);
    for (int step = 0; step < kHoldSteps && !__atomic_load_n(&sReleased, __ATOMIC_ACQUIRE);
         step++) {
      timespec pause = {0, 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
    return;
  }
}

// Opens /proc/self/task/TID/LEAF (LEAF at most 15 characters).
int OpenTaskFile(pid_t tid, const char* leaf) {
  char path[64] = "/proc/self/task/";
  size_t n = strlen(path);
  char digits[12];
  int d = 0;
  for (unsigned v = unsigned(tid); v != 0 || d == 0; v /= 10) digits[d++] = char('0' + v % 10);
  while (d > 0) path[n++] = digits[--d];
  path[n++] = '/';
  memcpy(path + n, leaf, strlen(leaf) + 1);
  return open(path, O_RDONLY | O_CLOEXEC);
}

void ReadName(pid_t tid, char (&name)[16]) {
  name[0] = '\0';
  int fd = OpenTaskFile(tid, "comm");
  if (fd < 0) return;
  ssize_t got = read(fd, name, sizeof name - 1);
  close(fd);
  if (got < 0) got = 0;
  name[got] = '\0';
  for (ssize_t i = 0; i < got; i++) {
    if (name[i] == '\n') name[i] = '\0';
  }
}

void AddThread(pid_t tid, ThreadState state) {
  if (sThreadCount == kMaxThreads) return;
  ThreadRecord& record = sThreads[sThreadCount];
  record.tid = tid;
  record.state = state;
  ReadName(tid, record.name);
  sAnswered[sThreadCount] = 0;
  __atomic_store_n(&sThreadCount, sThreadCount + 1, __ATOMIC_RELEASE);
}

// Whether the thread blocks `signal`, from the "SigBlk:" line of its
// /proc/self/task/TID/status: it cannot answer, so it is not waited for.
bool BlocksSignal(pid_t tid, int signal) {
  int fd = OpenTaskFile(tid, "status");
  if (fd < 0) return false;
  char text[2048];
  ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) return false;
  text[got] = '\0';
  const char* line = strstr(text, "\nSigBlk:");
  if (line == nullptr) return false;
  uint64_t mask = 0;
  for (const char* p = line + 8; *p != '\n' && *p != '\0'; p++) {
    if (*p >= '0' && *p <= '9') mask = mask * 16 + uint64_t(*p - '0');
    else if (*p >= 'a' && *p <= 'f') mask = mask * 16 + uint64_t(*p - 'a' + 10);
  }
  return ((mask >> (signal - 1)) & 1) != 0;
}

int64_t MonotonicMs() {
  timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

int ThreadContextSignal() { return SIGRTMIN + 2; }

void GatherThreads(const ucontext_t* crashed) {
  pid_t self = gettid();
  AddThread(self, ThreadState::kCrashed);
  memcpy(sThreads[0].registers, crashed->uc_mcontext.gregs, sizeof(gregset_t));
  sAnswered[0] = 1;

  struct sigaction action = {};
  action.sa_sigaction = OnAsked;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(ThreadContextSignal(), &action, &sPreviousAction);

  int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    alignas(8) char buffer[2048];
    for (;;) {
      long n = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
      if (n <= 0) break;
      for (long at = 0; at < n;) {
        const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
        at += entry->d_reclen;
        pid_t tid = 0;
        const char* p = entry->d_name;
        for (; *p >= '0' && *p <= '9'; p++) tid = tid * 10 + (*p - '0');
        if (*p != '\0' || tid <= 0 || tid == self) continue;
        AddThread(tid, ThreadState::kAnswered);
      }
    }
    close(fd);
  }
  pid_t pid = getpid();
  for (size_t i = 1; i < sThreadCount; i++) {
    if (BlocksSignal(sThreads[i].tid, ThreadContextSignal()) ||
        syscall(SYS_tgkill, pid, sThreads[i].tid, ThreadContextSignal()) != 0) {
      sThreads[i].state = ThreadState::kNotAnswering;
    }
  }
  for (int64_t deadline = MonotonicMs() + kAnswerBoundMs;;) {
    bool waiting = false;
    for (size_t i = 1; i < sThreadCount; i++) {
      if (sThreads[i].state != ThreadState::kNotAnswering &&
          !__atomic_load_n(&sAnswered[i], __ATOMIC_ACQUIRE)) {
        waiting = true;
      }
    }
    if (!waiting || MonotonicMs() >= deadline) break;
    timespec pause = {0, 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  sEveryoneAnswered = true;
  for (size_t i = 1; i < sThreadCount; i++) {
    if (!__atomic_load_n(&sAnswered[i], __ATOMIC_ACQUIRE)) {
      sThreads[i].state = ThreadState::kNotAnswering;
      sEveryoneAnswered = false;
    }
  }
}

size_t ThreadCount() { return sThreadCount; }
const ThreadRecord& ThreadAt(size_t i) { return sThreads[i]; }

void KeepCrashedContext(const ucontext_t* crashed) {
  unsigned i = __atomic_fetch_add(&sAlsoCrashedCount, 1, __ATOMIC_ACQ_REL);
  if (i >= kMaxAlsoCrashed) return;
  sAlsoCrashed[i].tid = gettid();
  memcpy(sAlsoCrashed[i].registers, crashed->uc_mcontext.gregs, sizeof(gregset_t));
  __atomic_store_n(&sAlsoCrashed[i].ready, 1, __ATOMIC_RELEASE);
}

void ReleaseThreads() {
  __atomic_store_n(&sReleased, 1, __ATOMIC_RELEASE);
  if (sEveryoneAnswered) sigaction(ThreadContextSignal(), &sPreviousAction, nullptr);
}

}  // namespace quenda::crash_reports
