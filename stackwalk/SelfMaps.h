// Reading the process's own memory map, /proc/self/maps, with plain system
// calls into a buffer of the caller's: nothing allocated and no lock taken,
// so that a stack walk's bounds, a profile's module list and a crash
// handler's module list can all be read at any moment.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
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

}  // namespace quenda
