// Crash reporting: the crash sequence, the recorded crash reason, the
// formatted crash and the executable's own abort.
//
// A condition the process cannot survive does not exit: it stores a static
// reason text in gQndCrashReason and faults at address 0 (then ud2, should
// that store ever survive). Nothing here allocates or locks, so it works with
// the heap exhausted or corrupt and with the allocator's locks held.
#pragma once

#include <stdint.h>

extern "C" {

// The last recorded reason, a pointer to one of the executable's own string
// literals ("QND_CRASH()" or "QND_CRASH(explanation)"); null until then.
extern const char* gQndCrashReason;

// Crashes at once; the arguments are ignored and the reason is left alone.
// Called by the allocator's release assertions.
[[noreturn]] void QND_CrashOOL(int line, const char* reason);

// Formats the explanation into a 1024-byte static buffer, then crashes.
// `unused` is never read: its meaning belongs to the engine's callers.
[[noreturn]] void QND_CrashPrintf(uint32_t unused, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
}

// Writes `message` and a newline to standard error, records "QND_CRASH()" and
// crashes.
[[noreturn]] void qndalloc_abort(const char* message);

// The crash sequence: a 32-bit store of 0 to address 0, then ud2.
[[noreturn]] __attribute__((always_inline)) inline void QND_CrashSequence() {
  __asm__ volatile("movl $0, 0\n\tud2" ::: "memory");
  __builtin_unreachable();
}

// QND_CRASH() or QND_CRASH("explanation"): records the reason literal and
// crashes. The explanation must be a string literal.
#define QND_CRASH(...)                                   \
  do {                                                   \
    gQndCrashReason = "QND_CRASH(" __VA_ARGS__ ")";      \
    QND_CrashSequence();                                 \
  } while (0)
