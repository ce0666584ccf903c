// Sanitizer settings built into every fuzz target, for runs under a
// user-mode emulator: the leak check at exit stops the process's threads
// through ptrace, which hangs there, so it is off; and a 32-bit process has
// little address space beside the sanitizer's shadow, so freed blocks are
// held back from reuse up to 16 MiB only (the default quarantine filled it
// within a minute).
//
// Every block's allocation and release stack is kept two frames deep: the
// allocating call and its caller, the frames the sanitizer reads from its
// own frame. Deeper frames are found through the callers' frame pointers,
// which the system's libraries do not keep, so they differ from one call to
// the next; the sanitizer stores each distinct stack for good, and with
// whole stacks a target's resident size grew without end (58 MB to 689 MB
// in 17 million runs, when the address space ran out). Two frames level off
// within minutes. A report's own stack is unaffected; scripts/fuzz.sh
// replays a finding with whole stacks.
extern "C" const char* __asan_default_options() {
  return "detect_leaks=0:quarantine_size_mb=16:malloc_context_size=2";
}
