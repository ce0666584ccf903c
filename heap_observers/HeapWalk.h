// Reading the allocator's records from beside it, for the heap check and the
// heap map: the arenas looked at, the chunk registry read as the list of
// chunks in use, and the reading of a tree's links. Nothing here
// allocates or changes a record.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "memory/AllocatorInternal.h"

// The arenas an observer looks at: the process's arena slots (empty slots
// are skipped), or arenas a test or fuzz target built for itself.
struct heap_arenas_t {
  arena_t* const* list;
  size_t count;
};
// The process's arena slots.
heap_arenas_t process_arenas();

// An observer reads with every allocator mutex held, taken as the fork
// handlers take them (allocator_lock_all), so that nothing changes meanwhile.

// What a chunk registry entry stands for.
enum class registered_as : uint8_t {
  nothing,      // no entry
  huge,         // the first chunk of a live huge allocation
  arena_chunk,  // an arena chunk of one of the arenas looked at
  in_flight,    // while other threads run: a chunk whose header names no
                // such arena, taken to be a huge allocation between its
                // registration and its record in the huge tree, or between
                // the removal of its record and its unregistration (the
                // huge paths do each under its own mutex, one after the
                // other)
  stray,        // anything else: an entry with another value, a chunk no
                // longer mapped, or (single-threaded) one whose header
                // names no such arena
};
struct registry_entry_t {
  char* chunk;
  registered_as kind;
  size_t arena;  // index into heap_arenas_t::list, for arena_chunk
};
// Reads the registry entry of `chunk` (the locks held).
registry_entry_t read_registry(heap_arenas_t arenas, uintptr_t chunk);
// Every chunk address the registry can hold, lowest first.
constexpr size_t registry_chunks = size_t(1) << (32 - chunksize_2pow);

// Whether the page at p is mapped (its memory can be read).
bool page_is_mapped(const void* p);

// The links of a tree node as the tree stores them (RedBlackTree.h): the
// left child, the right child and the node's colour.
template <typename T>
struct rb_links {
  const T* left;
  const T* right;
  bool red;
};
template <typename T, rb_node<T> T::*Link>
rb_links<T> links_of(const T* node) {
  const rb_node<T>& n = node->*Link;
  return {n.left, reinterpret_cast<const T*>(n.right_red & ~uintptr_t(1)), (n.right_red & 1) != 0};
}
