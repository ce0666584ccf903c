// Recording the sampling heap profile: the per-thread byte countdown with its
// exponentially distributed intervals, the call stack of a sampled
// allocation, the table of distinct stacks and the live set of sampled
// addresses.
//
// Every allocated byte has the same chance of being the sampling point, so
// an allocation of s bytes is sampled with probability 1 - exp(-s / rate),
// which is what the reader of the profile divides by.
#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "failure/AllocatorFrames.h"
#include "heap_observers/HeapProfileInternal.h"
#include "stackwalk/StackWalk.h"

bool heap_profile_on = false;
__thread size_t heap_profile_countdown __attribute__((tls_model("initial-exec"))) = 0;
malloc_mutex_t heap_profile_mtx = MALLOC_MUTEX_INITIALIZER;
heap_stack_t* heap_profile_stacks = nullptr;
heap_live_table_t* heap_profile_live = nullptr;
size_t heap_profile_rate = 0;

namespace {

constexpr size_t kDefaultRate = 512 * 1024;

// ---------------------------------------------------------------------------
// Records: cut from blocks the profiler maps for itself, never given back.
// Caller holds heap_profile_mtx.

constexpr size_t kRecordBlock = 64 * 1024;
char* sRecordNext = nullptr;
char* sRecordEnd = nullptr;

void* record_alloc(size_t size) {
  size = (size + sizeof(uint64_t) - 1) & ~(sizeof(uint64_t) - 1);
  if (sRecordNext == nullptr || size > size_t(sRecordEnd - sRecordNext)) {
    char* block = static_cast<char*>(map_pages(kRecordBlock));
    if (block == nullptr) return nullptr;
    sRecordNext = block;
    sRecordEnd = block + kRecordBlock;
  }
  void* ret = sRecordNext;
  sRecordNext += size;
  return ret;
}

// ---------------------------------------------------------------------------
// Distinct stacks: a chained hash table, changed and read under
// heap_profile_mtx only.

constexpr uint32_t kStackHeads = 4096;
heap_stack_t** sStackHeads = nullptr;  // kStackHeads chains, mapped at set-up

uint32_t hash_frames(void* const* pcs, uint32_t depth) {
  uint32_t h = 0x811c9dc5u ^ depth;
  for (uint32_t i = 0; i < depth; i++) {
    h = (h ^ uint32_t(reinterpret_cast<uintptr_t>(pcs[i]))) * 0x01000193u;
    h ^= h >> 15;
  }
  return h;
}

// The record of the stack, made on first sight; null if no memory is left.
heap_stack_t* find_stack(void* const* pcs, uint32_t depth) {
  uint32_t hash = hash_frames(pcs, depth);
  heap_stack_t** head = &sStackHeads[hash & (kStackHeads - 1)];
  for (heap_stack_t* s = *head; s != nullptr; s = s->chain) {
    if (s->hash == hash && s->depth == depth && memcmp(s->pcs, pcs, depth * sizeof(void*)) == 0) {
      return s;
    }
  }
  auto* s = static_cast<heap_stack_t*>(record_alloc(sizeof(heap_stack_t) + depth * sizeof(void*)));
  if (s == nullptr) return nullptr;
  *s = heap_stack_t{*head, heap_profile_stacks, hash, depth, 0, 0, 0, 0};
  memcpy(s->pcs, pcs, depth * sizeof(void*));
  *head = s;
  heap_profile_stacks = s;
  return s;
}

// ---------------------------------------------------------------------------
// The live set: the sampled allocations not yet released, by address.
//
// Open addressing with linear probing, at most half full. Releases probe it
// without the lock, since most released blocks were never sampled, so a
// probe must never miss a key that is there. Insertion only fills an empty
// slot, which a probe for a key already present cannot miss. Removal shifts
// the keys after it back into the hole, between two increments of
// sLiveGeneration (odd while it runs); a probe that saw the generation odd or
// changed is repeated. A full table is replaced by one twice its size; the
// old one stays mapped for the probes that may still be reading it, and
// stays right for them: the keys they look for are their own, which nobody
// else removes.
//
// The home slot of a key in the set is never empty, even for a moment: a
// removal writes the emptied slot last, and that slot is never the home of
// a key after it in the run (such a key moves into it). So an empty home
// slot, one load, tells a release that was not sampled without the rest.


constexpr uint32_t kInitialLiveBits = 10;
uint32_t sLiveCount = 0;  // keys in the table; under the lock
uint32_t sLiveGeneration = 0;

heap_live_table_t* live_table_new(uint32_t bits) {
  size_t capacity = size_t(1) << bits;
  auto* t = static_cast<heap_live_table_t*>(
      map_pages(page_ceiling(sizeof(heap_live_table_t) + capacity * sizeof(heap_live_slot_t))));
  if (t == nullptr) return nullptr;
  t->shift = 32 - bits;
  t->mask = uint32_t(capacity - 1);
  return t;  // fresh pages: every slot empty
}

// Whether key is in the live set; takes no lock.
bool live_contains(uintptr_t key) {
  for (;;) {
    uint32_t generation = __atomic_load_n(&sLiveGeneration, __ATOMIC_ACQUIRE);
    const heap_live_table_t* t = __atomic_load_n(&heap_profile_live, __ATOMIC_ACQUIRE);
    bool found = false;
    for (uint32_t i = heap_live_home(t, key);; i = (i + 1) & t->mask) {
      uintptr_t k = __atomic_load_n(&t->slots[i].key, __ATOMIC_RELAXED);
      if (k == key) {
        found = true;
        break;
      }
      if (k == 0) break;
    }
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    if ((generation & 1) == 0 && __atomic_load_n(&sLiveGeneration, __ATOMIC_RELAXED) == generation) {
      return found;
    }
  }
}

// Caller holds the lock. False if the table is full and cannot grow.
bool live_insert(uintptr_t key, size_t size, heap_stack_t* stack) {
  heap_live_table_t* t = heap_profile_live;
  if ((sLiveCount + 1) * 2 > t->mask + 1) {
    heap_live_table_t* bigger = live_table_new(32 - t->shift + 1);
    if (bigger == nullptr) return false;
    for (uint32_t i = 0; i <= t->mask; i++) {
      const heap_live_slot_t& slot = t->slots[i];
      if (slot.key == 0) continue;
      uint32_t j = heap_live_home(bigger, slot.key);
      while (bigger->slots[j].key != 0) j = (j + 1) & bigger->mask;
      bigger->slots[j] = slot;
    }
    __atomic_store_n(&heap_profile_live, bigger, __ATOMIC_RELEASE);
    t = bigger;
  }
  uint32_t i = heap_live_home(t, key);
  while (t->slots[i].key != 0) i = (i + 1) & t->mask;
  t->slots[i].size = size;
  t->slots[i].stack = stack;
  __atomic_store_n(&t->slots[i].key, key, __ATOMIC_RELEASE);
  sLiveCount++;
  return true;
}

// Caller holds the lock. The removed sample, or one with a null stack.
heap_sample_t live_remove(uintptr_t key) {
  heap_live_table_t* t = heap_profile_live;
  uint32_t hole = heap_live_home(t, key);
  while (t->slots[hole].key != key) {
    if (t->slots[hole].key == 0) return heap_sample_t{nullptr, 0};
    hole = (hole + 1) & t->mask;
  }
  heap_sample_t removed{t->slots[hole].stack, t->slots[hole].size};

  uint32_t generation = sLiveGeneration;
  __atomic_store_n(&sLiveGeneration, generation + 1, __ATOMIC_RELAXED);
  __atomic_thread_fence(__ATOMIC_RELEASE);
  for (uint32_t j = (hole + 1) & t->mask;; j = (j + 1) & t->mask) {
    uintptr_t k = t->slots[j].key;
    if (k == 0) break;
    // The key at j may fill the hole when the hole lies on its probe path,
    // from its home slot up to j.
    if (((j - heap_live_home(t, k)) & t->mask) >= ((j - hole) & t->mask)) {
      t->slots[hole].size = t->slots[j].size;
      t->slots[hole].stack = t->slots[j].stack;
      __atomic_store_n(&t->slots[hole].key, k, __ATOMIC_RELAXED);
      hole = j;
    }
  }
  __atomic_store_n(&t->slots[hole].key, uintptr_t(0), __ATOMIC_RELAXED);
  __atomic_store_n(&sLiveGeneration, generation + 2, __ATOMIC_RELEASE);
  sLiveCount--;
  return removed;
}

// Caller holds the lock.
void count_release(heap_sample_t sample) {
  sample.stack->live_count--;
  sample.stack->live_bytes -= sample.size;
}

// ---------------------------------------------------------------------------
// Per thread: the random source of the intervals and the bounds of the
// stack the walk may read.

struct thread_state_t {
  uint64_t random;
  // The part of the current interval beyond what heap_profile_countdown
  // holds: the interval still to go is the sum of the two.
  uint64_t countdown_rest;
  uintptr_t stack_low;  // the mapping holding the thread's stack
  uintptr_t stack_high;
};
__thread thread_state_t tState __attribute__((tls_model("initial-exec")));

uint64_t next_random(uint64_t* state) {
  uint64_t z = (*state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

void seed_random(uint64_t* state) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  *state = (uint64_t(syscall(SYS_gettid)) << 32) ^ uint64_t(now.tv_nsec) ^
           (uint64_t(now.tv_sec) << 20) ^ reinterpret_cast<uintptr_t>(state);
}

// Bytes to the next sampling point: exponentially distributed with mean
// heap_profile_rate, at least 1. An allocation of s bytes that the countdown
// reaches is sampled: probability 1 - exp(-s / rate).
uint64_t next_interval(uint64_t* state) {
  double u = double((next_random(state) >> 11) + 1) * 0x1p-53;  // in (0, 1]
  return uint64_t(-log(u) * double(heap_profile_rate)) + 1;
}

// Starts the interval of `bytes` still to go before the next sample.
void set_countdown(thread_state_t* ts, uint64_t bytes) {
  heap_profile_countdown = bytes > SIZE_MAX ? SIZE_MAX : size_t(bytes);
  ts->countdown_rest = bytes - heap_profile_countdown;
}

struct captured_t {
  void* pcs[heap_profile_max_frames];
  uint32_t depth;
  uint32_t walked;  // frames the walk reported
  void** last_sp;   // sp of the last one
};

// The allocator's own frames come first on the stack; they are left out.
void keep_frame(uint32_t number, void* pc, void* sp, void* closure) {
  auto* c = static_cast<captured_t*>(closure);
  c->walked = number;
  c->last_sp = static_cast<void**>(sp);
  if (c->depth == 0 && is_allocator_frame(pc)) return;
  if (c->depth < heap_profile_max_frames) c->pcs[c->depth++] = pc;
}

// The allocator's frames above the caller's, at most: entry points calling
// entry points, the infallible family, the profiler's own.
constexpr uint32_t kAllocatorFrames = 8;
constexpr uint32_t kWalkLimit = heap_profile_max_frames + kAllocatorFrames;

// Walks the frame-pointer chain within the mapping that holds the thread's
// stack, so that a frame pointer that is not one (code built without them)
// ends the walk instead of being followed out of the stack.
QUENDA_ALLOCATOR_FRAME __attribute__((noinline)) void capture_stack(captured_t* c) {
  c->depth = c->walked = 0;
  thread_state_t* ts = &tState;
  void** bp = static_cast<void**>(__builtin_frame_address(0));
  uintptr_t here = reinterpret_cast<uintptr_t>(bp);
  if ((here < ts->stack_low || here >= ts->stack_high) &&
      !quenda::FindSelfMapping(here, &ts->stack_low, &ts->stack_high)) {
    ts->stack_low = ts->stack_high = 0;
    return;
  }
  // A frame's link and return address, two words, must lie below the end.
  uintptr_t last_frame = ts->stack_high - 2 * sizeof(void*);
  quenda::FramePointerStackWalk(keep_frame, 0, kWalkLimit, c, bp,
                                reinterpret_cast<void*>(last_frame));
  // The walk reports a frame only when the link it stores is good; the
  // frame where it stopped still holds a good return address (its base is
  // the last good link): the code that called into the frame-pointer chain
  // from code without one, such as the C library calling the allocator.
  if (c->walked == 0 || c->walked == kWalkLimit || c->depth == heap_profile_max_frames) return;
  void** stopped = static_cast<void**>(c->last_sp[-2]);
  void* pc = stopped[1];
  if (reinterpret_cast<uintptr_t>(stopped) <= last_frame && (c->depth > 0 || !is_allocator_frame(pc))) {
    c->pcs[c->depth++] = pc;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Set-up and fork.

void heap_profile_init() {
  const char* path = getenv("QUENDA_HEAP_PROFILE");
  if (heap_profile_on || path == nullptr || *path == '\0') return;

  size_t rate = kDefaultRate;
  const char* rate_text = getenv("QUENDA_HEAP_PROFILE_RATE");
  if (rate_text != nullptr && *rate_text != '\0') {
    uint64_t value = 0;
    const char* p = rate_text;
    for (; *p >= '0' && *p <= '9' && value <= SIZE_MAX; p++) value = value * 10 + unsigned(*p - '0');
    if (*p == '\0' && value >= 1 && value <= SIZE_MAX) {
      rate = size_t(value);
    } else {
      _malloc_message("<jemalloc>", ": (malloc) Invalid QUENDA_HEAP_PROFILE_RATE: '", rate_text,
                      "' (not a number of bytes from 1 to 4294967295; 524288 is used)\n");
    }
  }
  if (!heap_profile_set_output(path)) {
    _malloc_message("<jemalloc>", ": (malloc) QUENDA_HEAP_PROFILE is longer than 4095 bytes", "",
                    "; there is no heap profile\n");
    return;
  }
  sStackHeads = static_cast<heap_stack_t**>(map_pages(page_ceiling(kStackHeads * sizeof(void*))));
  heap_profile_live = live_table_new(kInitialLiveBits);
  if (sStackHeads == nullptr || heap_profile_live == nullptr) {
    _malloc_message("<jemalloc>", ": (malloc) No memory for the heap profile", "",
                    "; there is no heap profile\n");
    return;
  }
  heap_profile_rate = rate;
  heap_profile_on = true;
}

void heap_profile_prefork() {
  if (heap_profile_on) malloc_mutex_lock(&heap_profile_mtx);
}

void heap_profile_postfork() {
  if (heap_profile_on) malloc_mutex_unlock(&heap_profile_mtx);
}

// ---------------------------------------------------------------------------
// The hooks' slow paths. Those that lead to a stack walk lie among the
// allocator's frames, so that the walk leaves them out.

QUENDA_ALLOCATOR_FRAME void heap_profile_sample(void* ptr, size_t size) {
  int saved_errno = errno;  // the allocation succeeded; errno stays as it was
  thread_state_t* ts = &tState;
  uint64_t remaining = uint64_t(heap_profile_countdown) + ts->countdown_rest;
  if (remaining == 0) {
    // The thread's first allocation: its countdown starts here.
    seed_random(&ts->random);
    remaining = next_interval(&ts->random);
  }
  if (size < remaining) {
    // Only the word ran out, not the interval.
    set_countdown(ts, remaining - size);
    return;
  }
  // The sampling point lies in this allocation; the next interval starts
  // after it (the intervals have no memory, so where it starts is free).
  set_countdown(ts, next_interval(&ts->random));

  captured_t c;
  capture_stack(&c);
  malloc_mutex_lock(&heap_profile_mtx);
  heap_stack_t* stack = find_stack(c.pcs, c.depth);
  if (stack != nullptr && live_insert(reinterpret_cast<uintptr_t>(ptr), size, stack)) {
    stack->live_count++;
    stack->live_bytes += size;
    stack->total_count++;
    stack->total_bytes += size;
  }
  malloc_mutex_unlock(&heap_profile_mtx);
  errno = saved_errno;
}

namespace {

// Takes ptr out of the live set and, when `released`, off its stack's live
// counts, both under one hold of the lock.
heap_sample_t remove_sample(void* ptr, bool released) {
  // 0 marks an empty slot: a null pointer is never in the set.
  uintptr_t key = reinterpret_cast<uintptr_t>(ptr);
  if (__builtin_expect(key == 0 || !live_contains(key), 1)) return heap_sample_t{nullptr, 0};
  malloc_mutex_lock(&heap_profile_mtx);
  heap_sample_t sample = live_remove(key);
  if (released && sample.stack != nullptr) count_release(sample);
  malloc_mutex_unlock(&heap_profile_mtx);
  return sample;
}

}  // namespace

void heap_profile_release(void* ptr) { remove_sample(ptr, true); }

heap_sample_t heap_profile_detach(void* ptr) { return remove_sample(ptr, false); }

void heap_profile_reattach(heap_sample_t sample, void* old, void* ret) {
  malloc_mutex_lock(&heap_profile_mtx);
  // Back in the live set after a failure; released otherwise (or when it
  // cannot be put back).
  if (ret != nullptr || !live_insert(reinterpret_cast<uintptr_t>(old), sample.size, sample.stack)) {
    count_release(sample);
  }
  malloc_mutex_unlock(&heap_profile_mtx);
}
