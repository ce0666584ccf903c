// The heap observers' exported names in sanitizer builds (QUENDA_ASAN), whose
// allocation family is the address sanitizer's: there are no records of ours
// to profile, check or draw.
#include <errno.h>

#include "heap_observers/HeapCheck.h"
#include "heap_observers/HeapMap.h"
#include "heap_observers/HeapProfile.h"

int qnd_write_heap_profile(const char*) { return ENOTSUP; }
int qnd_check_heap(void) { return 0; }
int qnd_write_heap_map(int) { return ENOTSUP; }
