// Reading and applying the allocator's option letters. This runs inside the
// allocator's initialisation, on the first allocation of the process, so it
// must not allocate: the link is read into a stack buffer and the
// environment through getenv.
#include "memory/Options.h"

#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include "memory/AllocatorInternal.h"

extern "C" {
const char* _malloc_options = "";
}

const char* malloc_conf_link = "/etc/malloc.conf";

namespace {

// Doubling stops at the first value that would wrap to 0; halving reaches 0
// after at most 32 steps. Beyond these counts a letter changes nothing more.
constexpr unsigned kMaxUsefulDoublings = 33;

int clamped_shift(int64_t shift) {
  return shift > INT_MAX ? INT_MAX : shift < INT_MIN ? INT_MIN : int(shift);
}

void apply_letter(malloc_settings* s, char c, unsigned count) {
  switch (c) {
    case 'A':
      s->abort_on_error = true;
      break;
    case 'a':
      s->abort_on_error = false;
      break;
    case 'B':
    case 'b':
      break;
    case 'F':
      for (unsigned i = 0; i < count && i < kMaxUsefulDoublings; i++) {
        if (s->max_dirty_pages == 0) {
          s->max_dirty_pages = 1;
        } else if ((s->max_dirty_pages << 1) != 0) {
          s->max_dirty_pages <<= 1;
        }
      }
      break;
    case 'f':
      for (unsigned i = 0; i < count && i < kMaxUsefulDoublings; i++) s->max_dirty_pages >>= 1;
      break;
    case 'N':
      s->arena_shift = clamped_shift(int64_t(s->arena_shift) + count);
      break;
    case 'n':
      s->arena_shift = clamped_shift(int64_t(s->arena_shift) - count);
      break;
    case 'P':
      s->print_stats_on_exit = true;
      break;
    case 'p':
      s->print_stats_on_exit = false;
      break;
    default: {
      const char text[2] = {c, '\0'};
      for (unsigned i = 0; i < count; i++) {
        _malloc_message("<jemalloc>", ": (malloc) Unsupported character in malloc options: '", text,
                        "'\n");
      }
    }
  }
}

}  // namespace

void apply_malloc_options(malloc_settings* settings, const char* text) {
  const char* p = text;
  while (*p != '\0') {
    unsigned count = 1;
    if (*p >= '0' && *p <= '9') {
      // Counts beyond 32 bits saturate; nothing can tell them apart.
      uint64_t n = 0;
      for (; *p >= '0' && *p <= '9'; p++) {
        n = n * 10 + unsigned(*p - '0');
        if (n > UINT_MAX) n = UINT_MAX;
      }
      count = unsigned(n);
      // Digits at the very end repeat nothing.
      if (*p == '\0') break;
    }
    if (count != 0) apply_letter(settings, *p, count);
    p++;
  }
}

void read_malloc_options(malloc_settings* settings) {
  char target[4096 + 1];
  ssize_t length = readlink(malloc_conf_link, target, sizeof target - 1);
  target[length < 0 ? 0 : length] = '\0';
  apply_malloc_options(settings, target);

  if (const char* environment = getenv("MALLOC_OPTIONS")) apply_malloc_options(settings, environment);
  if (_malloc_options != nullptr) apply_malloc_options(settings, _malloc_options);
}

size_t arena_slot_count(int arena_shift) {
  // The slot array (one pointer per slot) must fit in one chunk.
  constexpr size_t kMaxSlots = chunksize / sizeof(void*);
  if (arena_shift <= 0) return 1;
  if (arena_shift >= 31 || (size_t(1) << arena_shift) > kMaxSlots) return kMaxSlots;
  return size_t(1) << arena_shift;
}
