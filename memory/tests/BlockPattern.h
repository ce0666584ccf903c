// Byte patterns in test allocations, shared by the allocator's stress test,
// soak test and fuzz target: a block is filled with one byte value and later
// checked for it. Blocks of at most `full_limit` bytes are written and
// checked in full, larger ones only on their first and last 4096 bytes (a
// full pass over megabytes on every step would cost too much under
// emulation).
#pragma once

#include <stddef.h>
#include <string.h>

constexpr size_t kPatternEnd = 4096;

// Whether [p, p + n) holds only `value`.
inline bool Holds(const unsigned char* p, size_t n, unsigned char value) {
  for (size_t i = 0; i < n; i++) {
    if (p[i] != value) return false;
  }
  return true;
}

inline void FillPattern(unsigned char* p, size_t size, unsigned char value, size_t full_limit) {
  if (size <= full_limit) {
    memset(p, value, size);
  } else {
    memset(p, value, kPatternEnd);
    memset(p + size - kPatternEnd, value, kPatternEnd);
  }
}

// Whether the block holds `value` where FillPattern writes it.
inline bool HoldsPattern(const unsigned char* p, size_t size, unsigned char value,
                         size_t full_limit) {
  if (size <= full_limit) return Holds(p, size, value);
  return Holds(p, kPatternEnd, value) && Holds(p + size - kPatternEnd, kPatternEnd, value);
}
