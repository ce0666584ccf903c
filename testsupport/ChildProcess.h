// Test support: runs a piece of code in a forked child and reports how the
// child ended, what it wrote to standard error, and, when it died of a
// segmentation fault, the fault address and the crash reason it had recorded.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>

namespace quenda::testing {

struct ChildResult {
  bool exited = false;      // ended through exit; exitCode is valid
  int exitCode = -1;
  bool signaled = false;    // killed by a signal; signal is valid
  int signal = 0;
  bool faulted = false;     // the SIGSEGV handler ran; the two below are valid
  uintptr_t faultAddress = 0;
  std::string crashReason;  // gQndCrashReason at the fault, "(null)" if unset
  std::string standardError;
};

// `text` without the notice a user-mode emulator appends to the standard
// error of a program killed by a signal (see README: running 32-bit programs).
std::string WithoutEmulatorNotice(std::string text);

// Forks, runs `body` in the child with standard error captured (without the
// emulator's notice and the sanitizer allocator's warnings of refused
// requests, which the child never wrote), and exits the child with status 0
// if `body` returns.
ChildResult RunInChild(const std::function<void()>& body);

}  // namespace quenda::testing
