// Sanitizer settings built into every fuzz target, for runs under a
// user-mode emulator, where a 32-bit process has little address space beside
// the sanitizer's shadow (its allocator fails near 350 MB of resident size)
// and where stopping the process's threads through ptrace hangs:
//
// - detect_leaks=0: the leak check at exit stops the threads, so it is off;
//   libFuzzer's memory limit (scripts/fuzz.sh) stands in for it.
// - quarantine_size_mb=1: freed blocks are held back from reuse up to 1 MiB
//   (the default quarantine filled the address space within a minute). The
//   sanitizer's allocator keeps 1 MiB regions for each size of block and
//   never gives one back, so every size the quarantine was ever full of
//   keeps its regions: with 16 MiB the dependent-list target held 147 MB
//   after five minutes, with 4 MiB 119 MB and still growing (139 MB after
//   17 minutes, 196 regions), with 1 MiB 91 MB.
// - malloc_context_size=2: each block's allocation and release stacks are
//   kept two frames deep, the allocating call and its caller, which the
//   sanitizer reads from its own frame. Deeper frames are found through the
//   callers' frame pointers, which the system's libraries do not keep, so
//   they differ from one call to the next, and the sanitizer stores each
//   distinct stack for good: with whole stacks a target's resident size grew
//   without end (58 MB to 689 MB in 17 million runs, when the address space
//   ran out). A report's own stack is whole; scripts/fuzz.sh replays a
//   finding with whole allocation stacks too.
extern "C" const char* __asan_default_options() {
  return "detect_leaks=0:quarantine_size_mb=1:malloc_context_size=2";
}
