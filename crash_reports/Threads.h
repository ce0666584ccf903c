// Every thread of the crashing process, for the report and the core file:
// the crashing thread's context from its handler, each other thread's from
// a handler of its own that a signal from the writer runs. A thread that
// has not answered after a short bound is listed as not answering; nothing
// waits for ever and nothing is allocated.
#pragma once

#include <stddef.h>
#include <sys/types.h>
#include <sys/ucontext.h>

namespace quenda::crash_reports {

enum class ThreadState {
  kCrashed,       // the thread whose crash is reported
  kAlsoCrashed,   // crashed too while the report was written
  kAnswered,      // stopped in the writer's signal handler
  kNotAnswering,  // did not answer within the bound: no registers
};

struct ThreadRecord {
  pid_t tid;
  ThreadState state;
  char name[16];     // from /proc/self/task/TID/comm
  gregset_t registers;
};

// The signal the writer sends each thread to save its context.
int ThreadContextSignal();

// Lists the threads of /proc/self/task, the caller first with `crashed`
// (its crash context), asks each other one for its context and waits for
// the answers at most kAnswerBoundMs in all. Called by the writer once.
constexpr int kAnswerBoundMs = 100;
void GatherThreads(const ucontext_t* crashed);

size_t ThreadCount();
const ThreadRecord& ThreadAt(size_t i);

// Called by a thread that crashed while another writes: keeps its crash
// context, which it then gives when asked.
void KeepCrashedContext(const ucontext_t* crashed);

// Lets the threads that answered go on (they wait in their handler until
// the report and core are written, so that their stacks stay as saved).
void ReleaseThreads();

}  // namespace quenda::crash_reports
