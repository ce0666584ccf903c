// The infallible allocation family and the out-of-memory report. The success
// path of each function is the allocator call and one test; the report lives
// out of line.
#include "failure/Infallible.h"

#include <errno.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include "failure/Assertions.h"
#include "failure/AllocatorFrames.h"

// The family's frames are the allocator's to a stack walk from inside it
// (the heap profile records the code that called them).
extern "C" {
QUENDA_ALLOCATOR_FRAME void* qnd_xmalloc(size_t size);
QUENDA_ALLOCATOR_FRAME void* qnd_xcalloc(size_t count, size_t size);
QUENDA_ALLOCATOR_FRAME void* qnd_xrealloc(void* ptr, size_t size);
QUENDA_ALLOCATOR_FRAME char* qnd_xstrdup(const char* s);
QUENDA_ALLOCATOR_FRAME char* qnd_xstrndup(const char* s, size_t n);
QUENDA_ALLOCATOR_FRAME void* qnd_xvalloc(size_t size);
QUENDA_ALLOCATOR_FRAME int qnd_xposix_memalign(void** out, size_t alignment, size_t size);
QUENDA_ALLOCATOR_FRAME void* qnd_xmemalign(size_t alignment, size_t size);
QUENDA_ALLOCATOR_FRAME int qnd_posix_memalign(void** out, size_t alignment, size_t size);
}

namespace {

// Told the requested size before the report is written; null when unset.
// A plain pointer: set and read without synchronisation.
void (*sOomAbortHandler)(size_t) = nullptr;

}  // namespace

void qndalloc_set_oom_abort_handler(void (*handler)(size_t)) { sOomAbortHandler = handler; }

__attribute__((noinline, cold)) void qndalloc_handle_oom(size_t size) {
  // The size field is the sixteen zeros after "0x"; its last digit is at
  // index 32. The buffer is on the stack: nothing here may allocate.
  static const char kTemplate[] = "out of memory: 0x0000000000000000 bytes requested";
  static_assert(sizeof kTemplate == 50, "49 characters and the terminator");
  constexpr size_t kLastDigit = 32;
  char message[sizeof kTemplate];
  memcpy(message, kTemplate, sizeof kTemplate);

  if (sOomAbortHandler != nullptr) sOomAbortHandler(size);

  static const char kDigits[] = "0123456789ABCDEF";
  for (size_t at = kLastDigit; size != 0; size >>= 4, at--) message[at] = kDigits[size & 0xf];

  qndalloc_abort(message);
}

extern "C" {

void* qnd_xmalloc(size_t size) {
  void* p = malloc(size);
  if (__builtin_expect(p == nullptr && size != 0, 0)) qndalloc_handle_oom(size);
  return p;
}

void* qnd_xcalloc(size_t count, size_t size) {
  void* p = calloc(count, size);
  if (__builtin_expect(p == nullptr && count != 0 && size != 0, 0)) qndalloc_handle_oom(size);
  return p;
}

void* qnd_xrealloc(void* ptr, size_t size) {
  void* p = realloc(ptr, size);
  if (__builtin_expect(p == nullptr && size != 0, 0)) qndalloc_handle_oom(size);
  return p;
}

char* qnd_xstrdup(const char* s) {
  char* p = strdup(s);
  if (__builtin_expect(p == nullptr, 0)) qndalloc_handle_oom(0);
  return p;
}

char* qnd_xstrndup(const char* s, size_t n) {
  char* p = strndup(s, n);
  if (__builtin_expect(p == nullptr, 0)) qndalloc_handle_oom(n);
  return p;
}

int qnd_xposix_memalign(void** out, size_t alignment, size_t size) {
  int ret = posix_memalign(out, alignment, size);
  if (__builtin_expect(ret == ENOMEM, 0)) qndalloc_handle_oom(size);
  return ret;
}

void* qnd_xmemalign(size_t alignment, size_t size) {
  void* p = memalign(alignment, size);
  if (__builtin_expect(p == nullptr, 0) && errno != EINVAL) qndalloc_handle_oom(size);
  return p;
}

void* qnd_xvalloc(size_t size) {
  void* p = valloc(size);
  if (__builtin_expect(p == nullptr, 0)) qndalloc_handle_oom(size);
  return p;
}

int qnd_posix_memalign(void** out, size_t alignment, size_t size) {
  return posix_memalign(out, alignment, size);
}

size_t qnd_malloc_usable_size(void* ptr) { return ptr == nullptr ? 0 : malloc_usable_size(ptr); }

size_t qnd_malloc_size_of(const void* ptr) { return qnd_malloc_usable_size(const_cast<void*>(ptr)); }

}  // extern "C"
