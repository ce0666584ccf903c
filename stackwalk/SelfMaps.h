// Reading the process's own memory map, /proc/self/maps, with plain system
// calls into a buffer of the caller's: nothing allocated and no lock taken,
// so that a stack walk's bounds, a profile's module list and a crash
// handler's module list can all be read at any moment.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <unistd.h>

namespace quenda {

// Reads /proc/self/maps through `buf`, handing each piece read to
// take(length), which may change it and returns false to stop. 0, or the
// error number of opening or reading the file.
template <typename Take>
int ReadSelfMaps(char* buf, size_t size, Take take) {
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = 0;
  for (;;) {
    ssize_t n = read(fd, buf, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0 || !take(size_t(n))) break;
  }
  close(fd);
  return error;
}

// Reads the lines of /proc/self/maps ("start-end perms offset ...") one
// character at a time, so that the file can be read through any buffer
// without one for whole lines.
struct MapsLineScanner {
  uintptr_t bounds[2] = {0, 0};  // the line's mapping: start, end
  unsigned field = 0;            // 0 start, 1 end, 2 perms, 3 the rest, 4 line ended
  unsigned column = 0;           // characters of perms taken

  // Takes the next character; true when it ends a line (the line's bounds
  // stay until the next call).
  bool take(char c) {
    if (field == 4) *this = MapsLineScanner();
    if (c == '\n') {
      field = 4;
      return true;
    }
    if (field < 2) {
      int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit >= 0) bounds[field] = bounds[field] * 16 + uintptr_t(digit);
      else field++;
    } else if (field == 2 && ++column == 4) {
      field = 3;
    }
    return false;
  }
  // Whether the character just taken was the execute mark, the third of perms.
  bool on_execute_mark() const { return field == 2 && column == 3; }
};

// The mapping of /proc/self/maps that holds addr, as [*low, *high). False if
// there is none or the file cannot be read. Nothing allocated, no lock taken.
inline bool FindSelfMapping(uintptr_t addr, uintptr_t* low, uintptr_t* high) {
  MapsLineScanner line;
  bool found = false;
  char buf[1024];
  ReadSelfMaps(buf, sizeof buf, [&](size_t n) {
    for (size_t i = 0; i < n && !found; i++) {
      found = line.take(buf[i]) && line.bounds[0] <= addr && addr < line.bounds[1];
    }
    return !found;
  });
  if (!found) return false;
  *low = line.bounds[0];
  *high = line.bounds[1];
  return true;
}

}  // namespace quenda
