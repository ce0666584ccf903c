// The crash report's sections, written by the crash handler into an open
// file. Each writer only reads: registers from the crashed context, memory
// after checking it against the memory map (Modules.h), the allocator's
// counters without its locks.
#pragma once

#include <signal.h>
#include <stdint.h>

#include "crash_reports/ReportText.h"

namespace quenda::crash_reports {

// Everything the report says about one crash, in the order of the file.
// `context` is the handler's third argument (a ucontext_t).
struct CrashMoment;
void WriteReport(ReportText& out, const CrashMoment& moment, int signal, const siginfo_t* info,
                 const void* context);

// The section "[allocator]": its counters read without taking its locks
// (AllocatorFigures.cpp; a build without our allocator says so instead).
void WriteAllocatorFigures(ReportText& out);

// The section "[memory error]", when guarded sampling tells what heap error
// the crash is (AllocatorFigures.cpp); nothing otherwise.
void WriteMemoryError(ReportText& out, const siginfo_t* info, const void* context);

// One frame of a stack, "#N 0xPC module+0xOFFSET symbol+0xOFFSET" (Report.cpp).
void WriteFrame(ReportText& out, int number, uintptr_t pc);

// The last line: how many more crashes arrived while this one was written.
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
// is written in the report.
struct CrashMoment {
  int64_t wallSeconds;  // CLOCK_REALTIME
  int64_t wallNanoseconds;
};

}  // namespace quenda::crash_reports
