// The heap profiler's records that its recording and writing halves share
// (its hooks at the allocator's entry points are in memory/Hooks.h). The profiler
// runs outside every allocator lock, never calls the allocator, and keeps
// its records in memory it maps itself.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "memory/Hooks.h"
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

