// How a thread takes and releases an arena's lock. The lock is the arena's
// pthread mutex of the adaptive kind; this decides only how a thread gets it
// while another thread holds it, and keeps the threads that would only wait
// out of the mutex.
//
// A critical section of the allocator is a few hundred instructions, far
// shorter than putting a thread to sleep and waking it. With many threads on
// one arena the plain mutex collapses: every thread that gave up spinning
// sleeps in the mutex, marks it contended, and from then on every release
// pays a wake-up call into the kernel, inside the stream of handoffs, while
// the woken thread mostly finds the lock taken again. So the waiters are
// split by a gate in front of the mutex:
// - At most two of them spin, and fewer than the processors the process may
//   run on, so a holder can always run: one spinner keeps the lock busy when
//   it is released, a second covers the first being preempted. A spinner
//   reads the lock word and tries the mutex only when it shows it free (test
//   and test-and-set), with a `pause` between reads and a doubling backoff
//   after losing a race for it. Its spin is bounded in time (the time-stamp
//   counter, not iterations): it ends when the same holder has kept the lock
//   longer than a critical section takes while its thread runs, and in any
//   case after a total bound; the spinner then blocks in the mutex.
// - Every further waiter parks on the gate's own futex word, not in the
//   mutex, so the mutex stays uncontended and its release stays a single
//   atomic instruction. A release wakes one parked thread only when nobody
//   is spinning, that is when the lock would otherwise fall idle. A parked
//   thread also wakes after a short timeout and then blocks in the mutex
//   itself: no thread waits behind the gate for long, however busy the
//   spinners keep the lock.
// The threads circulating through the lock are then the holder and the
// spinners, whose caches keep the arena's lines; the others sleep instead of
// burning processors. The mutex itself is untouched: the fork handlers,
// statistics and purging lock it as before, and the lock order is the same.
#pragma once

#include <pthread.h>
#include <stdint.h>

// The gate's counts, on a cache line of their own (the spinners and parked
// threads write them; the holder reads them at each release).
// Invariants: spinners <= the spin limit; parked counts the threads between
// their registration and their return from the futex wait; seq changes at
// every wake-up, so a thread about to sleep never misses one.
struct alignas(64) arena_lock_gate_t {
  uint32_t spinners;
  uint32_t parked;
  uint32_t seq;
};

// Takes the mutex, contended or not.
void arena_mutex_lock_contended(pthread_mutex_t* m, arena_lock_gate_t* gate);
// Wakes a parked thread if the lock would otherwise fall idle.
void arena_lock_gate_released(arena_lock_gate_t* gate);

inline void arena_mutex_lock(pthread_mutex_t* m, arena_lock_gate_t* gate) {
  if (__builtin_expect(pthread_mutex_trylock(m) == 0, 1)) return;
  arena_mutex_lock_contended(m, gate);
}

inline void arena_mutex_unlock(pthread_mutex_t* m, arena_lock_gate_t* gate) {
  pthread_mutex_unlock(m);
  if (__builtin_expect(__atomic_load_n(&gate->parked, __ATOMIC_SEQ_CST) != 0, 0))
    arena_lock_gate_released(gate);
}

// In a child after fork: the threads counted at the gate are gone.
inline void arena_lock_gate_reset(arena_lock_gate_t* gate) { *gate = arena_lock_gate_t{}; }
