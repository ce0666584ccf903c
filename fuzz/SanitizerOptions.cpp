// Sanitizer settings built into every fuzz target, for runs under a
// user-mode emulator: the leak check at exit stops the process's threads
// through ptrace, which hangs there, so it is off; and a 32-bit process has
// little address space beside the sanitizer's shadow, so freed blocks are
// held back from reuse up to 16 MiB only (the default quarantine filled it
// within a minute).
extern "C" const char* __asan_default_options() { return "detect_leaks=0:quarantine_size_mb=16"; }
