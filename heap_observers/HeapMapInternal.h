// The heap map's writer for arenas of a caller's own (tests build arenas
// outside the process's slots).
#pragma once

#include "heap_observers/HeapWalk.h"

// Writes the snapshot of HeapMap.h for the given arenas; 0 or an error number.
int write_heap_map(int fd, heap_arenas_t arenas);
