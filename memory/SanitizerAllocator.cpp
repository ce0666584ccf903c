// The allocation family of sanitizer builds (QUENDA_ASAN): every name the
// allocator exports, each handing its call to the address sanitizer's
// allocator. It is built instead of the allocator, whose own chunks the
// sanitizer cannot see into, so that every block of the process gets the
// sanitizer's redzones, use-after-free and double-free checks while the rest
// of the executable (launcher, loader, services) runs checked.
//
// The executable's definitions come first in the process's symbol lookup,
// ahead of the sanitizer run-time's malloc, so each one calls the run-time's
// implementation directly under its "__interceptor_" name.
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include "memory/Stats.h"

extern "C" {

void* __interceptor_malloc(size_t size);
void* __interceptor_calloc(size_t count, size_t size);
void* __interceptor_realloc(void* ptr, size_t size);
void __interceptor_free(void* ptr);
void* __interceptor_memalign(size_t alignment, size_t size);
int __interceptor_posix_memalign(void** out, size_t alignment, size_t size);
void* __interceptor_aligned_alloc(size_t alignment, size_t size);
void* __interceptor_valloc(size_t size);
size_t __interceptor_malloc_usable_size(void* ptr);
char* __interceptor_strdup(const char* s);
char* __interceptor_strndup(const char* s, size_t n);

size_t __sanitizer_get_current_allocated_bytes();
size_t __sanitizer_get_heap_size();
size_t __sanitizer_get_free_bytes();
void __sanitizer_purge_allocator();

}  // extern "C"

namespace {
// As the allocator: a request larger than any object may be (pointer
// differences inside it must fit a ptrdiff_t) is out of memory, errno set
// where the allocator sets it.
bool TooLarge(size_t size) { return size > size_t(PTRDIFF_MAX); }
void* Refused() {
  errno = ENOMEM;
  return nullptr;
}
}  // namespace

extern "C" {

void* malloc(size_t size) { return TooLarge(size) ? Refused() : __interceptor_malloc(size); }
void* calloc(size_t count, size_t size) {
  size_t product;
  if (!__builtin_mul_overflow(count, size, &product) && TooLarge(product)) return Refused();
  return __interceptor_calloc(count, size);
}
void* realloc(void* ptr, size_t size) { return TooLarge(size) ? Refused() : __interceptor_realloc(ptr, size); }
void free(void* ptr) { __interceptor_free(ptr); }
void* memalign(size_t alignment, size_t size) {
  return TooLarge(size) ? nullptr : __interceptor_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
  if (TooLarge(size) && alignment >= sizeof(void*) && (alignment & (alignment - 1)) == 0) return ENOMEM;
  return __interceptor_posix_memalign(out, alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
  return TooLarge(size) ? nullptr : __interceptor_aligned_alloc(alignment, size);
}
void* valloc(size_t size) { return TooLarge(size) ? nullptr : __interceptor_valloc(size); }
size_t malloc_usable_size(void* ptr) { return __interceptor_malloc_usable_size(ptr); }
size_t malloc_good_size(size_t size) { return size; }
char* strdup(const char* s) { return __interceptor_strdup(s); }
// The allocator takes n + 1 bytes whatever the text's length.
char* strndup(const char* s, size_t n) {
  return n >= size_t(PTRDIFF_MAX) ? static_cast<char*>(Refused()) : __interceptor_strndup(s, n);
}

// Published like the allocator's; nothing reads them.
void* __malloc_hook = reinterpret_cast<void*>(malloc);
void* __free_hook = reinterpret_cast<void*>(free);
void* __realloc_hook = reinterpret_cast<void*>(realloc);
void* __memalign_hook = reinterpret_cast<void*>(memalign);

// The allocator's options and message writer, kept for the libraries that
// set them; the sanitizer's allocator reads neither.
const char* _malloc_options = "";
static void WriteMessage(const char* a, const char* b, const char* c, const char* d) {
  const char* parts[] = {a, b, c, d};
  for (const char* s : parts) {
    if (write(STDERR_FILENO, s, strlen(s)) < 0) return;
  }
}
void (*_malloc_message)(const char*, const char*, const char*, const char*) = WriteMessage;

// The sanitizer's own counters where the record has a counterpart; the
// allocator's settings, which it lacks, read as 0. Every error stops the
// process, as option A would.
void jemalloc_stats(jemalloc_stats_record* record) {
  memset(record, 0, sizeof *record);
  record->abort_on_error = 1;
  record->max_arenas = 1;
  record->threshold_max = SIZE_MAX;
  record->mapped = __sanitizer_get_heap_size();
  record->allocated = __sanitizer_get_current_allocated_bytes();
  record->idle_committed = __sanitizer_get_free_bytes();
}

void jemalloc_free_dirty_pages() { __sanitizer_purge_allocator(); }
void jemalloc_purge_freed_pages() {}

}  // extern "C"
