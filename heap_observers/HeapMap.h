// The heap map, as the libraries of the process see it: a snapshot of the
// heap's layout, which HeapMapPicture.h turns into a picture.
//
// The snapshot is text, one record a line:
//
//   heap map 1
//   chunk ADDRESS arena K STATES STARTS FILL
//   huge ADDRESS BYTES
//   cached ADDRESS BYTES
//   totals mapped BYTES committed BYTES dirty BYTES allocated BYTES arena-allocated BYTES
//
// with one chunk line per arena chunk, in address order, whose three fields
// have a character per page (256): STATES 'H' header, 'L' large run, 'F'
// free and clean, 'D' free and dirty, 'M' free and purged, or for a page of
// a small run its bin's digit in "0123456789abcdefghijklmnopqrstuvwxyz";
// STARTS '|' on the first page of each run or free run, '.' elsewhere; FILL
// for a small run's pages its regions in use in tenths (0 to 9, 9 also for
// a full run), '-' elsewhere. Then each live huge allocation and each range
// of the chunk cache, and the totals: every mapped byte, the committed bytes
// of the arenas, their dirty bytes, every allocated byte and those of the
// arenas.
#pragma once

extern "C" {

// Writes the snapshot to the file descriptor, with every allocator lock
// held while the heap is walked (so the descriptor must not lead to a
// reader in this process that allocates). Returns 0, or the error number of
// the write; ENOTSUP in a build whose allocation family is the address
// sanitizer's. Allocates nothing.
int qnd_write_heap_map(int fd);
}
