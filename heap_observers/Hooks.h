// The observers' hooks at the allocator's entry points: the one header of
// heap_observers/ that the allocator itself includes. Today only the heap
// profile listens; everything else the observers need they read from the
// allocator's records (memory/AllocatorInternal.h), never the other way.
//
// With the profile off every hook is one branch on heap_profile_on, a flag
// that is then never set. With it on, an allocation costs a subtraction from
// a per-thread byte countdown, and a release that was not sampled one probe
// of the table of sampled addresses.
#pragma once

#include <stddef.h>
#include <stdint.h>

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
