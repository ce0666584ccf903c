// The allocation family's code lies in one section of its own, so that a
// stack walk taken inside the allocator tells the allocator's frames from its
// callers' by their return addresses alone: a return address inside the
// section belongs to the allocator (an entry point, the infallible family
// built on them, or the heap profiler's recording path).
#pragma once

#include <stdint.h>

#define QUENDA_ALLOCATOR_FRAME __attribute__((section("quenda_allocator_frames")))

// Bounds of the section, set by the linker.
extern "C" const char __start_quenda_allocator_frames[];
extern "C" const char __stop_quenda_allocator_frames[];

inline bool is_allocator_frame(const void* pc) {
  uintptr_t p = reinterpret_cast<uintptr_t>(pc);
  return p >= reinterpret_cast<uintptr_t>(__start_quenda_allocator_frames) &&
         p < reinterpret_cast<uintptr_t>(__stop_quenda_allocator_frames);
}
