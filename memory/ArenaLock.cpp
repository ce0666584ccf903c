// The contended path of taking an arena's lock: a bounded spin with
// exponential backoff by a limited number of waiters, then blocking (see
// ArenaLock.h).
#include "memory/ArenaLock.h"

#include <sched.h>
#include <stdint.h>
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

// Waiters spinning for a lock, counted per lock in a slot chosen by the
// mutex's address (locks that share a slot share its limit), each slot on a
// cache line of its own.
struct alignas(64) spin_slot {
  unsigned spinners;
};
constexpr unsigned kSlots = 16;
spin_slot sSlots[kSlots];

spin_slot* slot_of(pthread_mutex_t* m) {
  return &sSlots[(reinterpret_cast<uintptr_t>(m) >> 6) % kSlots];
}

// At most two waiters spin, and fewer than there are processors the process
// may run on, so that a holder can always run: one spinner keeps the lock
// busy when it is released, a second covers the first being preempted;
// every further waiter would only burn a processor. Kept plus one, 0 until
// the processors are counted.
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

// Counts the caller as a spinner of the slot if the limit allows it.
bool join_spinners(spin_slot* slot) {
  unsigned limit = spin_limit();
  unsigned n = __atomic_load_n(&slot->spinners, __ATOMIC_RELAXED);
  while (n < limit) {
    if (__atomic_compare_exchange_n(&slot->spinners, &n, n + 1, true, __ATOMIC_RELAXED,
                                    __ATOMIC_RELAXED))
      return true;
  }
  return false;
}

}  // namespace

void arena_mutex_lock_contended(pthread_mutex_t* m) {
  spin_slot* slot = slot_of(m);
  if (join_spinners(slot)) {
    bool taken = spin_for(m);
    __atomic_fetch_sub(&slot->spinners, 1, __ATOMIC_RELAXED);
    if (taken) return;
  }
  pthread_mutex_lock(m);
}

void arena_lock_forget_spinners() {
  for (spin_slot& slot : sSlots) slot.spinners = 0;
}
