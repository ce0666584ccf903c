// The allocator's public entry points: the exported allocation family with
// its argument rules and error codes, lazy initialisation, the arena of each
// thread, the exported hook variables and the fork handlers.
//
// The executable exports these under the standard names, so every library
// of the process binds its allocations here. Each entry point tests one flag
// for its hooks (memory/Hooks.h); the hooked paths below the fast ones serve
// the heap profile and the guarded sampler.
#include "memory/Public.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "failure/AllocatorFrames.h"
#include "failure/Assertions.h"
#include "memory/Hooks.h"
#include "memory/AllocatorInternal.h"
#include "memory/Options.h"
#include "memory/Stats.h"

// The allocation functions lie among the allocator's frames (a stack walk
// from inside the allocator leaves them out).
extern "C" {
QUENDA_ALLOCATOR_FRAME void* malloc(size_t size);
QUENDA_ALLOCATOR_FRAME void* calloc(size_t count, size_t size);
QUENDA_ALLOCATOR_FRAME void free(void* ptr);
QUENDA_ALLOCATOR_FRAME void* realloc(void* ptr, size_t size);
QUENDA_ALLOCATOR_FRAME void* memalign(size_t alignment, size_t size);
QUENDA_ALLOCATOR_FRAME int posix_memalign(void** out, size_t alignment, size_t size);
QUENDA_ALLOCATOR_FRAME void* aligned_alloc(size_t alignment, size_t size);
QUENDA_ALLOCATOR_FRAME void* valloc(size_t size);
QUENDA_ALLOCATOR_FRAME char* strndup(const char* s, size_t n);
QUENDA_ALLOCATOR_FRAME char* strdup(const char* s);
size_t malloc_good_size(size_t size);
size_t malloc_usable_size(void* ptr);

// Published for programs that look for them; the allocator never reads them.
void* __malloc_hook = reinterpret_cast<void*>(malloc);
void* __free_hook = reinterpret_cast<void*>(free);
void* __realloc_hook = reinterpret_cast<void*>(realloc);
void* __memalign_hook = reinterpret_cast<void*>(memalign);

int __register_atfork(void (*prepare)(), void (*parent)(), void (*child)(), void* dso_handle);
extern void* __dso_handle;

// The C library's lock on its list of streams (recursive).
void _IO_list_lock();
void _IO_list_unlock();
void _IO_list_resetlock();
}

bool malloc_initialized = false;

namespace {

malloc_mutex_t init_mtx = MALLOC_MUTEX_INITIALIZER;

__thread arena_t* thread_arena __attribute__((tls_model("initial-exec"))) = nullptr;

// Fork: no thread may hold an allocator mutex at the moment of fork, or the
// child would find it locked forever. The chunks and registry mutexes are
// taken as well (after the huge mutex, released first), since huge
// allocation and release hold them without any arena lock.
// Every mutex of allocator_state_t, in the record's order.
//
// The C library's fork takes the lock on its list of streams after the
// prepare handlers have run, and a thread may hold that lock while it waits
// for a stream's lock (fflush(NULL)), whose holder may be waiting for an
// allocator mutex (getline). Taken after the allocator's mutexes it closes a
// cycle, so the prepare handler takes it first; it is recursive, so fork
// takes it again without waiting. In the child the C library has reset it
// before the handlers run, and so it must not be released there. The
// observers' locks come next, before the arenas': none of them is held
// while taking an arena lock.
void allocator_prefork() {
  _IO_list_lock();
  heap_profile_prefork();
  guarded_prefork();
  allocator_lock_all(allocator_state.arena_slots, allocator_state.max_arenas);
}

// Parent and child alike.
void allocator_postfork() {
  allocator_unlock_all(allocator_state.arena_slots, allocator_state.max_arenas);
  guarded_postfork();
  heap_profile_postfork();
}

void allocator_postfork_parent() {
  allocator_postfork();
  _IO_list_unlock();
}

void allocator_postfork_child() {
  allocator_postfork();
  _IO_list_resetlock();
}

// Everything after the options; false if the slot array or the first arena
// cannot be had.
bool build_global_state(int arena_shift) {
  allocator_state_t& st = allocator_state;
  chunk_source_init();
  st.max_arenas = arena_slot_count(arena_shift);
  st.next_arena = 0;
  st.arena_slots = static_cast<arena_t**>(meta_alloc(st.max_arenas * sizeof(arena_t*)));
  if (st.arena_slots == nullptr) return false;
  memset(st.arena_slots, 0, st.max_arenas * sizeof(arena_t*));
  arena_build(0);
  if (st.arena_slots[0] == nullptr) return false;
  thread_arena = st.arena_slots[0];
  return malloc_mutex_init(&st.arenas_mtx) && chunk_registry_init();
}

__attribute__((noinline)) arena_t* choose_arena_hard() {
  arena_t* ret;
  if (allocator_state.max_arenas < 2) {
    ret = allocator_state.arena_slots[0];
  } else {
    malloc_mutex_lock(&allocator_state.arenas_mtx);
    ret = allocator_state.arena_slots[allocator_state.next_arena];
    if (ret == nullptr) ret = arena_build(allocator_state.next_arena);
    allocator_state.next_arena = (allocator_state.next_arena + 1) % allocator_state.max_arenas;
    malloc_mutex_unlock(&allocator_state.arenas_mtx);
  }
  thread_arena = ret;
  MALLOC_CHECK(3105, ret != NULL);
  return ret;
}

inline arena_t* checked_arena() {
  arena_t* arena = choose_arena();
  MALLOC_CHECK(4289, arena->magic == ARENA_MAGIC);
  return arena;
}

// The largest request served: within one object every difference of two
// pointers must fit a ptrdiff_t. Larger requests are refused as out of
// memory by every entry point, on the paths above the arenas' sizes only.
constexpr size_t kMaxObjectSize = PTRDIFF_MAX;

// size at least 1.
inline void* imalloc(size_t size, zero_fill zero) {
  if (size <= bin_max_size) return malloc_small(checked_arena(), size, zero);
  if (size <= arena_max_size) return malloc_large(checked_arena(), size, zero);
  if (size > kMaxObjectSize) return nullptr;
  return huge_alloc(size, chunksize, zero);
}

// The paths of the entry points while a hook is on (allocator_hooked; the
// allocator is then initialised): the sampler may take an allocation of at
// most a page, the profile sees every allocation and release, the sampler's
// blocks included. `size` is the size asked for, 0 included. Allocation and
// release are inlined into the entry points' unlikely branch: a call there
// cost more than the hooks themselves.
inline __attribute__((always_inline)) void* hooked_alloc(size_t size, size_t alignment,
                                                         zero_fill zero) {
  void* ret = nullptr;
  if (guarded_on && size <= pagesize && alignment <= pagesize) {
    ret = guarded_alloc(size == 0 ? 1 : size, alignment, zero == zero_fill::yes);
  }
  if (ret == nullptr) {
    if (alignment == 0) {
      ret = imalloc(size == 0 ? 1 : size, zero);
      if (__builtin_expect(ret == nullptr, 0)) errno = ENOMEM;
    } else {
      ret = alloc_aligned(checked_arena(), alignment, size == 0 ? 1 : size);
    }
  }
  heap_profile_allocated(ret, size);
  return ret;
}

inline __attribute__((always_inline)) void hooked_free(void* ptr) {
  heap_profile_freed(ptr);
  if (guarded_owns(ptr)) {
    guarded_release(ptr);
  } else {
    dealloc(ptr);
  }
}

// A guarded block, old or new, is moved: a new block (guarded or not), the
// smaller size copied, the old one released.
QUENDA_ALLOCATOR_FRAME __attribute__((noinline)) void* hooked_realloc(void* ptr, size_t size) {
  bool old_guarded = guarded_owns(ptr);
  void* ret = nullptr;
  if (old_guarded || (guarded_on && size <= pagesize)) {
    ret = old_guarded ? hooked_alloc(size, 0, zero_fill::no) : guarded_alloc(size, 0, false);
    if (ret != nullptr) {
      size_t old_size = old_guarded ? guarded_size(ptr) : malloc_usable_size(ptr);
      memcpy(ret, ptr, old_size < size ? old_size : size);
      if (!old_guarded) heap_profile_allocated(ret, size);
      hooked_free(ptr);
    }
    if (old_guarded || ret != nullptr) return ret;
  }
  heap_sample_t sample = heap_profile_realloc_begin(ptr);
  ret = realloc_core(checked_arena(), ptr, size);
  if (__builtin_expect(ret == nullptr, 0)) errno = ENOMEM;
  heap_profile_realloc_end(sample, ptr, ret, size);
  return ret;
}

}  // namespace

arena_t* choose_arena() {
  arena_t* arena = thread_arena;
  return __builtin_expect(arena != nullptr, 1) ? arena : choose_arena_hard();
}

bool malloc_init_hard() {
  malloc_mutex_lock(&init_mtx);
  if (malloc_initialized) {
    malloc_mutex_unlock(&init_mtx);
    return true;
  }

  long runtime_pagesize = sysconf(_SC_PAGESIZE);
  if (runtime_pagesize <= 0 || pagesize % size_t(runtime_pagesize) != 0) {
    _malloc_message("<jemalloc>", "Compile-time page size does not divide the runtime one.\n", "", "");
    QND_CRASH();
  }

  // From the defaults every time, so that a retry after a failure reads the
  // same settings.
  malloc_settings settings;
  read_malloc_options(&settings);
  allocator_state.abort_on_error = settings.abort_on_error;
  allocator_state.print_stats_on_exit = settings.print_stats_on_exit;
  allocator_state.max_dirty_pages = settings.max_dirty_pages;

  if (!build_global_state(settings.arena_shift)) {
    malloc_mutex_unlock(&init_mtx);
    return false;
  }
  heap_profile_init();
  guarded_init();
  if (heap_profile_on) __atomic_store_n(&allocator_hooked, true, __ATOMIC_RELEASE);
  __atomic_store_n(&malloc_initialized, true, __ATOMIC_RELEASE);
  __register_atfork(allocator_prefork, allocator_postfork_parent, allocator_postfork_child, &__dso_handle);
  malloc_mutex_unlock(&init_mtx);

  // Registered once the allocator works: registering may itself allocate.
  if (allocator_state.print_stats_on_exit) atexit(print_stats);
  if (heap_profile_on) heap_profile_register_exit();
  return true;
}

extern "C" {

void* malloc(size_t size) {
  if (__builtin_expect(!malloc_init(), 0)) {
    errno = ENOMEM;
    return nullptr;
  }
  if (__builtin_expect(allocator_hooked, 0)) return hooked_alloc(size, 0, zero_fill::no);
  void* ret = imalloc(size == 0 ? 1 : size, zero_fill::no);
  if (__builtin_expect(ret == nullptr, 0)) errno = ENOMEM;
  return ret;
}

void* calloc(size_t count, size_t size) {
  if (__builtin_expect(!malloc_init(), 0)) {
    errno = ENOMEM;
    return nullptr;
  }
  // Any product that does not fit 32 bits fails, a wrapped product of 0
  // included.
  size_t product;
  if (__builtin_expect(__builtin_mul_overflow(count, size, &product), 0)) {
    errno = ENOMEM;
    return nullptr;
  }
  if (__builtin_expect(allocator_hooked, 0)) return hooked_alloc(product, 0, zero_fill::yes);
  void* ret = imalloc(product == 0 ? 1 : product, zero_fill::yes);
  if (__builtin_expect(ret == nullptr, 0)) errno = ENOMEM;
  return ret;
}

void* realloc(void* ptr, size_t size) {
  if (size == 0) size = 1;
  if (ptr == nullptr) return malloc(size);
  if (__builtin_expect(size > kMaxObjectSize, 0)) {
    errno = ENOMEM;
    return nullptr;
  }
  if (__builtin_expect(allocator_hooked, 0)) return hooked_realloc(ptr, size);
  void* ret = realloc_core(checked_arena(), ptr, size);
  if (__builtin_expect(ret == nullptr, 0)) errno = ENOMEM;
  return ret;
}

void free(void* ptr) {
  if (__builtin_expect(allocator_hooked, 0)) return hooked_free(ptr);
  dealloc(ptr);
}

void* memalign(size_t alignment, size_t size) {
  if (__builtin_expect(!malloc_init(), 0) || size > kMaxObjectSize) return nullptr;
  if (alignment < 4) alignment = 4;
  if ((alignment & (alignment - 1)) != 0) {
    // Not a power of two: the alignment code needs one, so take the next
    // power of two up (none above 2^31).
    if (alignment > (SIZE_MAX >> 1) + 1) return nullptr;
    alignment = size_t(1) << (32 - __builtin_clz(unsigned(alignment)));
  }
  if (__builtin_expect(allocator_hooked, 0)) return hooked_alloc(size, alignment, zero_fill::no);
  return alloc_aligned(checked_arena(), alignment, size == 0 ? 1 : size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* ret = memalign(alignment, size);
  if (ret == nullptr) return ENOMEM;
  *out = ret;
  return 0;
}

void* aligned_alloc(size_t alignment, size_t size) {
  if (alignment == 0 || size % alignment != 0) return nullptr;
  return memalign(alignment, size);
}

void* valloc(size_t size) { return memalign(pagesize, size); }

size_t malloc_usable_size(void* ptr) {
  if (__builtin_expect(allocator_hooked, 0) && guarded_owns(ptr)) return guarded_size(ptr);
  arena_chunk_t* chunk = chunk_of<arena_chunk_t>(ptr);
  if (chunk == nullptr || chunk_registry_get(chunk) == nullptr) return 0;
  if (chunk_offset(ptr) != 0) {
    MALLOC_CHECK(4528, chunk->arena->magic == ARENA_MAGIC);
    return allocated_size(ptr);
  }
  return huge_usable_size(ptr);
}

size_t malloc_good_size(size_t size) {
  if (size <= bin_max_size) return small_class_size(size);
  return page_ceiling(size);
}

char* strndup(const char* s, size_t n) {
  // n + 1 bytes are taken whatever the length of s; a count that leaves no
  // room for the terminator cannot be served.
  if (__builtin_expect(n == SIZE_MAX, 0)) {
    errno = ENOMEM;
    return nullptr;
  }
  char* d = static_cast<char*>(malloc(n + 1));
  if (d != nullptr) {
    // As strncpy(d, s, n) and a terminator: the text, then zeros up to d[n].
    size_t length = strnlen(s, n);
    memcpy(d, s, length);
    memset(d + length, 0, n + 1 - length);
  }
  return d;
}

char* strdup(const char* s) { return strndup(s, strlen(s)); }

}  // extern "C"
