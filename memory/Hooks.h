// The allocator's hook points: the one header through which its entry
// points reach what watches or diverts them, the heap profile
// (heap_observers/) and the guarded sampler (guarded/). Those folders define
// what is declared here; the allocator includes nothing of theirs.
//
// Off, every entry point pays one branch on allocator_hooked, a flag set only
// when one of them turns on; the hooked paths (Public.cpp) then test each.
// With the profile on, an allocation costs a subtraction from a per-thread
// byte countdown, and a release that was not sampled one probe of the table
// of sampled addresses. With the sampler on, an allocation costs a decrement
// of a per-thread countdown, and a release one range comparison.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Set when the heap profile or the guarded sampler turns on; never cleared.
// The entry points test this alone while both are off.
extern bool allocator_hooked;

// ---------------------------------------------------------------------------
// The heap profile (heap_observers/HeapProfile.cpp).

// Set once, during the allocator's initialisation, when QUENDA_HEAP_PROFILE
// names a file; never cleared.
extern bool heap_profile_on;

// Bytes the calling thread may still allocate before its next sample, as
// far as a size_t holds them (an interval beyond that keeps the rest in the
// thread's record, HeapProfile.cpp): a word, so that the allocation hook is
// one comparison and one subtraction. 0 in a thread that has not allocated
// since the profile was switched on.
extern __thread size_t heap_profile_countdown __attribute__((tls_model("initial-exec")));

// Reads QUENDA_HEAP_PROFILE and QUENDA_HEAP_PROFILE_RATE and sets up the
// records; sets heap_profile_on when that succeeds. Called by the
// allocator's initialisation before any other thread can allocate.
void heap_profile_init();
// Registers the writing of the profile at exit; called once the allocator
// works, since registering may allocate.
void heap_profile_register_exit();

// Around fork, inside the allocator's fork handlers: no thread may hold the
// profile's lock at the moment of fork.
void heap_profile_prefork();
void heap_profile_postfork();

// The countdown of a thread has run out: draws the next interval and, when
// the allocation covers the sampling point, records it.
void heap_profile_sample(void* ptr, size_t size);

// An allocation of `size` bytes at ptr (null: nothing) has been made.
inline void heap_profile_allocated(void* ptr, size_t size) {
  if (__builtin_expect(heap_profile_on, 0) && ptr != nullptr) {
    if (__builtin_expect(size < heap_profile_countdown, 1)) {
      heap_profile_countdown -= size;
    } else {
      heap_profile_sample(ptr, size);
    }
  }
}

// The live set: the addresses of sampled allocations not yet released, in
// an open-addressing table that releases probe without a lock (how it
// changes: HeapProfile.cpp).
struct heap_stack_t;
struct heap_live_slot_t {
  uintptr_t key;  // the address; 0 in an empty slot
  size_t size;
  heap_stack_t* stack;
};
struct heap_live_table_t {
  uint32_t shift;  // 32 - log2(capacity): the hash's top bits index the slots
  uint32_t mask;   // capacity - 1
  heap_live_slot_t slots[];
};
extern heap_live_table_t* heap_profile_live;

// The slot where the probe for key starts.
inline uint32_t heap_live_home(const heap_live_table_t* t, uintptr_t key) {
  return (uint32_t(key) * 0x9e3779b1u) >> t->shift;
}

// False when ptr is surely not a sample: its home slot is empty (the home
// slot of a sampled address never is).
inline bool heap_profile_may_hold(const void* ptr) {
  const heap_live_table_t* t = __atomic_load_n(&heap_profile_live, __ATOMIC_ACQUIRE);
  uintptr_t home_key =
      __atomic_load_n(&t->slots[heap_live_home(t, reinterpret_cast<uintptr_t>(ptr))].key, __ATOMIC_ACQUIRE);
  return home_key != 0;
}

// Removes ptr from the live set if it was sampled; called before the memory
// goes back, so that no other thread can be given the address meanwhile.
void heap_profile_release(void* ptr);
inline void heap_profile_freed(void* ptr) {
  if (__builtin_expect(heap_profile_on, 0) && heap_profile_may_hold(ptr)) heap_profile_release(ptr);
}

// A sampled allocation taken out of the live set while it is reallocated.
struct heap_sample_t {
  heap_stack_t* stack;  // null: the allocation was not sampled
  size_t size;
};
heap_sample_t heap_profile_detach(void* ptr);
// Ends the reallocation of a sampled block: a failed one (ret null) puts the
// sample back, a successful one, moved or not, releases it.
void heap_profile_reattach(heap_sample_t sample, void* old, void* ret);

inline heap_sample_t heap_profile_realloc_begin(void* ptr) {
  if (__builtin_expect(heap_profile_on, 0) && heap_profile_may_hold(ptr)) return heap_profile_detach(ptr);
  return heap_sample_t{nullptr, 0};
}
// Ends a reallocation: a successful one, moved or not, is the release of
// the old block and an allocation of the new one.
inline void heap_profile_realloc_end(heap_sample_t sample, void* old, void* ret, size_t size) {
  if (__builtin_expect(heap_profile_on, 0)) {
    if (sample.stack != nullptr) heap_profile_reattach(sample, old, ret);
    heap_profile_allocated(ret, size);
  }
}

// ---------------------------------------------------------------------------
// The guarded sampler (guarded/): a sample of the allocations of at most one
// page is placed alone on a page between inaccessible pages, so that an
// access past its ends, or to it after its release, faults where it happens.

// Set once, when sampling turns on (by the environment during the
// allocator's initialisation, or by the engine); never cleared. The pool's
// bounds are set before it.
extern bool guarded_on;
extern uintptr_t guarded_pool_start;
extern uintptr_t guarded_pool_size;

// Allocations the calling thread makes before its next guarded one; 0 in a
// thread that has not allocated since sampling turned on.
extern __thread uint32_t guarded_countdown __attribute__((tls_model("initial-exec")));

// Reads QUENDA_GUARD_SAMPLE_RATE and QUENDA_GUARD_SLOTS and turns sampling on
// when they ask for it. Called by the allocator's initialisation.
void guarded_init();

// Around fork, inside the allocator's fork handlers: taken before the arena
// locks, released after them.
void guarded_prefork();
void guarded_postfork();

// The countdown has run out (or was never set): draws the next interval and,
// when this allocation is the sampled one, places it in a free slot. Null
// when it is not sampled, does not fit a slot or finds every slot busy.
void* guarded_sample(size_t size, size_t alignment, bool zero);

// A guarded block for `size` bytes aligned to `alignment`, or null: the
// allocation then goes to the arenas. Only while guarded_on.
inline void* guarded_alloc(size_t size, size_t alignment, bool zero) {
  if (__builtin_expect(guarded_countdown > 1, 1)) {
    guarded_countdown--;
    return nullptr;
  }
  return guarded_sample(size, alignment, zero);
}

// Whether ptr lies in the pool: one range comparison.
inline bool guarded_owns(const void* ptr) {
  return reinterpret_cast<uintptr_t>(ptr) - guarded_pool_start < guarded_pool_size;
}

// Releases the guarded block at ptr (guarded_owns(ptr)); an address that is
// not a live block's start ends in the crash sequence, described.
void guarded_release(void* ptr);
// The requested size of the guarded block at ptr (guarded_owns(ptr)).
size_t guarded_size(const void* ptr);
