// The small core file beside a crash report: an ELF core that debuggers
// and elfutils open, holding every gathered thread's registers, the top of
// each thread's stack (from its stack pointer up, at most kStackBytes), the
// auxiliary vector, the list of mapped files, and the few words through
// which a debugger finds the loaded libraries (each module's first page,
// the executable's dynamic section, the dynamic linker's r_debug and its
// list of link maps). Code and read-only data are not copied: a debugger
// reads them from the mapped files the list names. Written with the static tables of Modules.h and
// Threads.h, without the heap.
#pragma once

#include <signal.h>
#include <stdint.h>

namespace quenda::crash_reports {

constexpr uint32_t kStackBytes = 512 * 1024;

// Writes the core into the new file `fd` (the memory map and the threads
// have been read); 0, or the errno of the first failed write. `*size` is
// the number of bytes written.
int WriteCoreFile(int fd, int signal, const siginfo_t* info, bool showArguments, uint64_t* size);

}  // namespace quenda::crash_reports
