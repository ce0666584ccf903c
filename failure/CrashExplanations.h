// What the crash routines leave behind for whoever examines the dying
// process (the crash report): the formatted explanation of QND_CrashPrintf
// and the message qndalloc_abort wrote. Each is a pointer into memory that
// stays valid until the process ends; null while there is none. Reading
// them takes no lock and allocates nothing.
#pragma once

namespace quenda {

// The explanation buffer once QND_CrashPrintf has begun formatting into it
// (it may still be incomplete if another thread crashed meanwhile).
const char* FormattedCrashExplanation();

// The message last given to qndalloc_abort (the out-of-memory report, the
// redirected abort's text); it lives in the caller's frame or is static,
// and the caller never returns.
const char* AbortMessage();

}  // namespace quenda
