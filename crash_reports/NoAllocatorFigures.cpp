// The crash report's "[allocator]" section in builds whose allocation
// family is the address sanitizer's: there are no figures of ours to read,
// no check of ours fails, and no guarded sampling describes a memory error.
#include "crash_reports/Report.h"

namespace quenda::crash_reports {

void WriteAllocatorFigures(ReportText& out) {
  out.Text("[allocator]\n");
  out.Text("note: this build allocates through the address sanitizer; no figures\n\n");
}

bool WriteFailedAllocatorCheck(ReportText&) { return false; }
void WriteMemoryError(ReportText&, const siginfo_t*, const void*) {}

}  // namespace quenda::crash_reports
