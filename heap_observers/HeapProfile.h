// The sampling heap profile, as the libraries of the process see it.
//
// With QUENDA_HEAP_PROFILE=FILE in the environment when the allocator
// initialises, about one allocation in every QUENDA_HEAP_PROFILE_RATE bytes
// allocated (524288 by default) is recorded with its call stack and size, and
// its release removes it again. The profile, in the text heap profile format
// that pprof reads ("heap profile: ... @ heap_v2/RATE", one line per call
// stack, then the process's memory map), is written to FILE when the process
// exits (a forked child writes to FILE.PID), and on demand through the
// function below. Without the variable nothing is recorded.
#pragma once

extern "C" {

// Writes the heap profile as it stands to `path` (created or truncated).
// Returns 0, or an error number: ENOTSUP when the profile is off, EINVAL for
// a null path, else the error of opening or writing the file. Allocates
// nothing; may be called from any thread.
int qnd_write_heap_profile(const char* path);
}
