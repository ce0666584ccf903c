// The heap consistency check, as the libraries of the process see it.
#pragma once

extern "C" {

// Takes every allocator lock, walks every record of the allocator (page
// maps, runs and their masks, every tree, the statistics, the chunk cache
// and the chunk registry) and returns 0 when they all agree. At the first
// disagreement it writes one line through _malloc_message naming the broken
// rule and where it broke, and returns a number other than 0; the process
// goes on. Allocates nothing; may be called from any thread that holds no
// allocator lock. 0 always in a build whose allocation family is the
// address sanitizer's.
int qnd_check_heap(void);
}
