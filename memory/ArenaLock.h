// How a thread takes an arena's lock. The lock is the arena's pthread mutex
// of the adaptive kind; this decides only how a thread gets it when another
// thread holds it.
//
// A critical section of the allocator is a few hundred instructions, much
// shorter than putting a thread to sleep and waking it again, so a waiter
// first spins, and only blocks in the mutex once spinning no longer pays:
// - at most two waiters of a lock spin, fewer than the processors the
//   process may run on; the others block at once: more spinners would only
//   keep processors busy (and pull the lock's line away from its holder)
//   without handing the lock on any faster;
// - it reads the lock word and tries the mutex only when the word shows it
//   free (test and test-and-set), so that waiters share the line read-only
//   instead of pulling it from the holder with failed atomic writes;
// - between reads it executes a `pause`; after losing a race for the
//   released lock to another waiter it waits longer, doubling the wait up to
//   a cap (exponential backoff), so that waiters do not all try at once;
// - the spin is bounded in time, measured with the time-stamp counter and
//   not in iterations: it ends when the same holder has kept the lock longer
//   than a critical section can take while its thread runs (it is then
//   preempted, or in the kernel, and the processor is better given up), and
//   in any case after a total bound;
// - then it blocks in pthread_mutex_lock, which sleeps in the kernel until
//   the holder releases.
// The mutex itself is untouched: the fork handlers, statistics and purging
// lock it as before, and the lock order does not change.
#pragma once

#include <pthread.h>

// Takes the mutex, contended or not.
void arena_mutex_lock_contended(pthread_mutex_t* m);

// In a child after fork: the threads counted as spinning are gone.
void arena_lock_forget_spinners();

inline void arena_mutex_lock(pthread_mutex_t* m) {
  if (__builtin_expect(__atomic_load_n(&m->__data.__lock, __ATOMIC_RELAXED) == 0, 1) &&
      __builtin_expect(pthread_mutex_trylock(m) == 0, 1))
    return;
  arena_mutex_lock_contended(m);
}
