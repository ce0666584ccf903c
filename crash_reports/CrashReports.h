// Crash reports: an addition that is off unless asked for. When on, a crash
// of the process (a fault, an illegal instruction, a trap, abort) writes a
// plain-text report into a chosen folder before the process goes on dying
// exactly as it would without it: the program, its modules and build-ids,
// the signal and its reason, the registers and the crashed thread's stack,
// and the allocator's figures. Nothing is allocated and no lock is taken
// while writing. scripts/symbolize-crash.sh turns the report's addresses
// into functions and source lines from debug files found by build-id.
#pragma once

extern "C" {

// Turns reports on, written into the existing folder `dir` (the path is
// copied; a later call changes the folder). True when reports are on
// afterwards; false for a null, missing or too long path, or a folder that
// is not one, leaving the state as it was.
bool qnd_enable_crash_reports(const char* dir);
}

namespace quenda {

// The variable that names the folder at start-up.
constexpr char kCrashReportsVariable[] = "QUENDA_CRASH_REPORTS";
// Set to 1, the report shows the command line's arguments too (by default
// only the program's path and their number: arguments may name private
// files and addresses).
constexpr char kCrashReportArgumentsVariable[] = "QUENDA_CRASH_REPORT_ARGUMENTS";
// Set to 0, no core file is written beside the report.
constexpr char kCrashReportCoreVariable[] = "QUENDA_CRASH_REPORT_CORE";

// Turns reports on when QUENDA_CRASH_REPORTS names a folder; otherwise does
// nothing but that one lookup. Called once, first thing in main.
void EnableCrashReportsFromEnvironment();

}  // namespace quenda
