// The allocator's hook for whoever reports a crash: which consistency check
// failed. A failed check records its site here just before it stops the
// process through QND_CrashOOL; the record is a constant of the check's own,
// so reading it in the dying process needs no lock and no heap.
#pragma once

struct malloc_check_site {
  int number;             // the check's number, as passed to QND_CrashOOL
  const char* condition;  // the condition's text
  const char* file;       // our source file, relative to the source root
  int line;               // and the line of the check in it
};

// Null until a check fails; set once, by the thread that stops the process.
extern const malloc_check_site* volatile malloc_failed_check;
