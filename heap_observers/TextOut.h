// Text written to a file descriptor through a buffer on the stack, for the
// observers that write while the heap may be in any state or its locks are
// held (the heap profile, the heap map): nothing here allocates.
#pragma once

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

// The first failed write is kept and makes the rest a no-op.
class text_out_t {
 public:
  explicit text_out_t(int fd) : fd_(fd) {}

  void text(const char* s, size_t n) {
    while (n > 0 && error_ == 0) {
      if (used_ == sizeof buf_) flush();
      size_t part = n < sizeof buf_ - used_ ? n : sizeof buf_ - used_;
      memcpy(buf_ + used_, s, part);
      used_ += part;
      s += part;
      n -= part;
    }
  }
  void text(const char* s) { text(s, strlen(s)); }

  // printf-style, at most 127 characters (numbers only: nothing allocates).
  __attribute__((format(printf, 2, 3))) void format(const char* f, ...) {
    char line[128];
    va_list args;
    va_start(args, f);
    int n = vsnprintf(line, sizeof line, f, args);
    va_end(args);
    if (n > 0) text(line, size_t(n) < sizeof line ? size_t(n) : sizeof line - 1);
  }

  // Returns 0 or the error number of the first failed write.
  int flush() {
    for (size_t done = 0; done < used_ && error_ == 0;) {
      ssize_t n = write(fd_, buf_ + done, used_ - done);
      if (n > 0) done += size_t(n);
      else if (n < 0 && errno != EINTR) error_ = errno;
      else if (n == 0) error_ = EIO;
    }
    used_ = 0;
    return error_;
  }

 private:
  int fd_;
  int error_ = 0;
  size_t used_ = 0;
  char buf_[4096];
};
