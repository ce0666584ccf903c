// Reading the allocator's records from beside it: the process's arenas, and
// the registry entries sorted into what they stand for.
#include "heap_observers/HeapWalk.h"

#include <errno.h>
#include <sys/mman.h>
#include <sys/single_threaded.h>

heap_arenas_t process_arenas() {
  // Until the slots exist the count is 0, so a loop over the list never touches the null pointer.
  return {allocator_state.arena_slots, allocator_state.arena_slots != nullptr ? allocator_state.max_arenas : 0};
}

// The answer lies in how mincore fails, not in the residency byte: ENOMEM means nothing is mapped
// there, and any other outcome counts as mapped. The address is rounded down because mincore wants
// a page-aligned start.
bool page_is_mapped(const void* p) {
  unsigned char resident;
  void* page = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(p) & ~pagesize_mask);
  return mincore(page, pagesize, &resident) == 0 || errno != ENOMEM;
}

registry_entry_t read_registry(heap_arenas_t arenas, uintptr_t address) {
  char* chunk = reinterpret_cast<char*>(address);
  void* value = chunk_registry_get(chunk);
  if (value == nullptr) return {chunk, registered_as::nothing, 0};
  if (value != chunk) return {chunk, registered_as::stray, 0};
  if (huge_node(chunk) != nullptr) return {chunk, registered_as::huge, 0};
  // The owner is read from the chunk's own header next, which would fault on an unmapped page.
  if (!page_is_mapped(chunk)) return {chunk, registered_as::stray, 0};
  const arena_t* owner = reinterpret_cast<const arena_chunk_t*>(chunk)->arena;
  for (size_t i = 0; i < arenas.count; i++) {
    if (owner != nullptr && arenas.list[i] == owner) return {chunk, registered_as::arena_chunk, i};
  }
  return {chunk, __libc_single_threaded ? registered_as::stray : registered_as::in_flight, 0};
}
