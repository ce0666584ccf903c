// The contended path of taking an arena's lock: a bounded spin by a limited
// number of waiters, the others parked at the gate (see ArenaLock.h).
#include "memory/ArenaLock.h"

#include <errno.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <x86intrin.h>

namespace {

// Time-stamp counter ticks: the counter runs at a fixed rate of one to a few
// gigahertz, so these are a few to some tens of microseconds, of the order
// of what sleeping in the kernel and being woken costs.
// - A holder that keeps the lock this long without another thread taking it
//   in between is not running (or is waiting in the kernel itself).
constexpr unsigned long long kStallTicks = 1 << 15;
// - No waiter spins longer than this, however often the lock changes hands
//   in front of it.
constexpr unsigned long long kSpinTicks = 1 << 17;
// Upper bound of the backoff after losing a race for the released lock, in
// pause instructions.
constexpr unsigned kMaxBackoff = 64;
// How long a thread stays parked at most before it blocks in the mutex.
constexpr long kParkNanoseconds = 500 * 1000;

// At most two spinners, and fewer than the processors, kept plus one; 0
// until the processors are counted.
unsigned sSpinLimitPlusOne = 0;

unsigned spin_limit() {
  unsigned stored = __atomic_load_n(&sSpinLimitPlusOne, __ATOMIC_RELAXED);
  if (__builtin_expect(stored == 0, 0)) {
    cpu_set_t set;
    int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    stored = (cpus > 2 ? 2 : cpus > 1 ? 1 : 0) + 1;
    __atomic_store_n(&sSpinLimitPlusOne, stored, __ATOMIC_RELAXED);
  }
  return stored - 1;
}

// Counts the caller as a spinner if the limit allows it.
bool join_spinners(arena_lock_gate_t* gate, unsigned limit) {
  unsigned n = __atomic_load_n(&gate->spinners, __ATOMIC_RELAXED);
  while (n < limit) {
    if (__atomic_compare_exchange_n(&gate->spinners, &n, n + 1, true, __ATOMIC_RELAXED,
                                    __ATOMIC_RELAXED))
      return true;
  }
  return false;
}

// Spins until the mutex is taken (true) or spinning no longer pays (false).
bool spin_for(pthread_mutex_t* m) {
  unsigned long long start = __rdtsc();
  unsigned long long held_since = start;
  int holder = __atomic_load_n(&m->__data.__owner, __ATOMIC_RELAXED);
  unsigned backoff = 1;
  for (;;) {
    _mm_pause();
    if (__atomic_load_n(&m->__data.__lock, __ATOMIC_RELAXED) == 0) {
      if (pthread_mutex_trylock(m) == 0) return true;
      // Another waiter took it first: wait longer before the next try.
      for (unsigned i = 0; i < backoff; i++) _mm_pause();
      if (backoff < kMaxBackoff) backoff <<= 1;
      continue;
    }
    unsigned long long now = __rdtsc();
    int owner = __atomic_load_n(&m->__data.__owner, __ATOMIC_RELAXED);
    if (owner != holder) {
      // Handed on: the lock makes progress.
      holder = owner;
      held_since = now;
    } else if (now - held_since > kStallTicks) {
      return false;
    }
    if (now - start > kSpinTicks) return false;
  }
}

long futex(uint32_t* word, int op, uint32_t value, const timespec* timeout) {
  return syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

// Sleeps at the gate while the spinners are at their limit; true if the
// wait ran out of time rather than being woken or finding room.
bool park(arena_lock_gate_t* gate, unsigned limit) {
  uint32_t seq = __atomic_load_n(&gate->seq, __ATOMIC_ACQUIRE);
  __atomic_fetch_add(&gate->parked, 1, __ATOMIC_SEQ_CST);
  bool timed_out = false;
  // Counted as parked before looking: a release that finds nobody spinning
  // after this sees the count and changes seq, and the wait returns at once.
  if (__atomic_load_n(&gate->spinners, __ATOMIC_SEQ_CST) >= limit) {
    const timespec timeout = {0, kParkNanoseconds};
    timed_out = futex(&gate->seq, FUTEX_WAIT_PRIVATE, seq, &timeout) != 0 && errno == ETIMEDOUT;
  }
  __atomic_fetch_sub(&gate->parked, 1, __ATOMIC_RELAXED);
  return timed_out;
}

}  // namespace

void arena_mutex_lock_contended(pthread_mutex_t* m, arena_lock_gate_t* gate) {
  unsigned limit = spin_limit();
  for (;;) {
    if (join_spinners(gate, limit)) {
      bool taken = spin_for(m);
      __atomic_fetch_sub(&gate->spinners, 1, __ATOMIC_SEQ_CST);
      if (!taken) pthread_mutex_lock(m);
      return;
    }
    if (park(gate, limit)) break;
    // Woken: the lock may have fallen idle.
    if (pthread_mutex_trylock(m) == 0) return;
  }
  // Parked for long: wait in the mutex itself, so that the wait ends with
  // this thread holding the lock.
  pthread_mutex_lock(m);
}

void arena_lock_gate_released(arena_lock_gate_t* gate) {
  if (__atomic_load_n(&gate->spinners, __ATOMIC_SEQ_CST) != 0) return;
  __atomic_fetch_add(&gate->seq, 1, __ATOMIC_RELEASE);
  futex(&gate->seq, FUTEX_WAKE_PRIVATE, 1, nullptr);
}
