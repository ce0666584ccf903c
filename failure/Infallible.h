// Infallible allocation: allocation functions that either return usable
// memory or end the process with an out-of-memory report, so that their
// callers never test for null; and the hook through which the engine hears of
// the failure just before the process dies.
//
// Every function calls the process's own allocation family (the executable
// exports malloc and its relatives, so these bind to them).
#pragma once

#include <stddef.h>

extern "C" {

// Out of memory is reported with the requested size (the element size for
// qnd_xcalloc, 0 for qnd_xstrdup, n for qnd_xstrndup). A zero-sized request
// that yields null is returned as null, without a report, except by
// qnd_xvalloc.
void* qnd_xmalloc(size_t size);
void* qnd_xcalloc(size_t count, size_t size);
void* qnd_xrealloc(void* ptr, size_t size);
char* qnd_xstrdup(const char* s);
char* qnd_xstrndup(const char* s, size_t n);
void* qnd_xvalloc(size_t size);
// Reports only when the allocator ran out of memory; an alignment it rejects
// (EINVAL) is handed back to the caller: 22 here, null for qnd_xmemalign.
int qnd_xposix_memalign(void** out, size_t alignment, size_t size);
void* qnd_xmemalign(size_t alignment, size_t size);

// Fallible: posix_memalign's result unchanged.
int qnd_posix_memalign(void** out, size_t alignment, size_t size);
// The granted size of a live allocation; 0 for null.
size_t qnd_malloc_usable_size(void* ptr);
size_t qnd_malloc_size_of(const void* ptr);
}

// Calls the out-of-memory handler (if one is set) with `size`, then writes
// "out of memory: 0x<16 hexadecimal digits> bytes requested" and a newline
// to standard error and crashes. Allocates nothing.
[[noreturn]] void qndalloc_handle_oom(size_t size);

// Sets the function told about an out-of-memory report before it is written;
// null removes it.
void qndalloc_set_oom_abort_handler(void (*handler)(size_t size));
