// The crash report's sections, written by the crash handler into an open
// file. Each writer only reads: registers from saved contexts, memory after
// checking it against the memory map (Modules.h), the allocator's counters
// without its locks.
#pragma once

#include <signal.h>
#include <stdint.h>
#include <sys/ucontext.h>

#include "crash_reports/ReportText.h"

namespace quenda::crash_reports {

// Everything the report says about one crash, in the order of the file.
// `context` is the handler's third argument (a ucontext_t); the threads
// (Threads.h) have been gathered before.
struct CrashMoment;
void WriteReport(ReportText& out, const CrashMoment& moment, int signal, const siginfo_t* info,
                 const void* context);

// The section "[allocator]": its counters read without taking its locks
// (AllocatorFigures.cpp; a build without our allocator says so instead).
void WriteAllocatorFigures(ReportText& out);

// The section "[memory error]", when guarded sampling tells what heap error
// the crash is (AllocatorFigures.cpp); nothing otherwise.
void WriteMemoryError(ReportText& out, const siginfo_t* info, const void* context);

// The header line "failed check: ..." when one of the allocator's checks
// recorded its site; false when none did (or the build has no allocator of
// ours).
bool WriteFailedAllocatorCheck(ReportText& out);

// The section "[system]": kernel, machine, processor, page size, C library,
// memory (System.cpp).
void WriteSystem(ReportText& out);

// One frame: "#N pc module+offset symbol", with a note after it when given
// (Stack.cpp).
void WriteFrame(ReportText& out, uint64_t number, uintptr_t pc, const char* note = nullptr);

// A thread's stack from its saved registers: "#N pc module+offset symbol"
// per frame, runs of repeated frames folded, and why the walk ended
// (Stack.cpp).
void WriteFrames(ReportText& out, const greg_t* registers);

// Whether a fault at `address` with the stack pointer at `sp` hit the guard
// below a stack: the stack overflowed.
bool IsStackOverflow(uintptr_t address, uintptr_t sp);

// A text at an address not yet trusted: up to `limit` bytes, as far as it
// is mapped; control characters shown as '?', trailing line breaks dropped.
void WriteUntrustedText(ReportText& out, uintptr_t address, size_t limit);

// The last lines: how many more crashes arrived while this one was written.
void WriteSuppressedCount(ReportText& out, unsigned count);

}  // namespace quenda::crash_reports

namespace quenda::crash_reports {

// A wall-clock moment in UTC, worked out without the C library's time
// functions (which may take locks).
struct CivilTime {
  int year, month, day, hour, minute, second;
};
CivilTime ToCivilTime(int64_t secondsSinceEpoch);

// The moment of the crash, taken once by the handler: it names the file and
// is written in the report. `showArguments`: the command line's arguments
// are written too (else only the program and their number).
struct CrashMoment {
  int64_t wallSeconds;  // CLOCK_REALTIME
  int64_t wallNanoseconds;
  bool showArguments;
};

}  // namespace quenda::crash_reports
