// The allocator's initialisation and per-thread arena choice, as the rest of
// the allocator sees them; the exported allocation family itself is declared
// by the C library's headers under its standard names.
#pragma once

#include <stddef.h>

struct arena_t;

// Initialises the allocator on first use: page-size check, options, global
// structures, the first arena, fork handlers. True once it has succeeded;
// false after a failure (the next call tries again).
bool malloc_init_hard();
extern bool malloc_initialized;
inline bool malloc_init() {
  return __builtin_expect(__atomic_load_n(&malloc_initialized, __ATOMIC_ACQUIRE), 1) ||
         malloc_init_hard();
}

// The calling thread's arena: the one it was given on its first allocation,
// kept for its whole life. Needs an initialised allocator.
arena_t* choose_arena();
