// The heap profiler's records that its recording and writing halves share
// (its hooks at the allocator's entry points are in Hooks.h). The profiler
// runs outside every allocator lock, never calls the allocator, and keeps
// its records in memory it maps itself.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "heap_observers/Hooks.h"
#include "memory/AllocatorInternal.h"
#include "stackwalk/SelfMaps.h"

// ---------------------------------------------------------------------------
// Records shared with the writer.

// The writer's half of the set-up: keeps a copy of the file name (false if
// it is too long) and notes the process that writes there at exit.
bool heap_profile_set_output(const char* path);

constexpr unsigned heap_profile_max_frames = 32;

// One distinct call stack and what was sampled there. Counts are of samples,
// not estimates: the reader scales them by the rate.
struct heap_stack_t {
  heap_stack_t* chain;  // next in its hash chain
  heap_stack_t* next;   // next in heap_profile_stacks
  uint32_t hash;
  uint32_t depth;       // frames in pcs, at most heap_profile_max_frames
  uint64_t live_count;  // sampled allocations still live
  uint64_t live_bytes;
  uint64_t total_count;  // every sampled allocation, released or not
  uint64_t total_bytes;
  void* pcs[];  // return addresses, innermost first
};

// Guards the stacks and their counts, and changes to the live set.
extern malloc_mutex_t heap_profile_mtx;
// Every stack recorded, newest first; read under heap_profile_mtx.
extern heap_stack_t* heap_profile_stacks;
// Mean bytes between samples.
extern size_t heap_profile_rate;

// Reads the lines of /proc/self/maps ("start-end perms offset ...") one
// character at a time, so that the file can be read through any buffer
// without one for whole lines.
struct maps_scanner_t {
  uintptr_t bounds[2] = {0, 0};  // the line's mapping: start, end
  unsigned field = 0;            // 0 start, 1 end, 2 perms, 3 the rest, 4 line ended
  unsigned column = 0;           // characters of perms taken

  // Takes the next character; true when it ends a line (the line's bounds
  // stay until the next call).
  bool take(char c) {
    if (field == 4) *this = maps_scanner_t();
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
