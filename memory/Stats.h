// Allocator statistics: the record filled by the exported jemalloc_stats,
// and the report written at exit when option P is set.
#pragma once

#include <stddef.h>
#include <stdint.h>

// A layout shared with the libraries of the process (32-bit, little-endian):
// 60 bytes, each field at its fixed offset. Byte 7 is never written.
struct jemalloc_stats_record {
  uint8_t abort_on_error;   // 0: option A
  uint8_t option_flags[6];  // 1: 0, 1 (0xe5 fill of released memory), 0, 0, 0, 0
  uint8_t padding;          // 7
  size_t max_arenas;        // 8: arena slots
  size_t threshold_max;     // 12: 0xffffffff
  size_t quantum;           // 16
  size_t small_max;         // 20
  size_t max_large_size;    // 24
  size_t chunksize;         // 28
  size_t max_dirty_pages;   // 32
  size_t mapped;            // 36: arena, huge and metadata chunks
  size_t allocated;         // 40: granted to callers
  size_t idle_committed;    // 44: committed arena bytes in none of the others
  size_t dirty_bytes;       // 48
  size_t metadata_bytes;    // 52: metadata memory, run headers, chunk header pages
  size_t bin_free_bytes;    // 56: free regions of runs held by bins
};

extern "C" void jemalloc_stats(jemalloc_stats_record* record);

// printf-style text (at most 4095 bytes) through _malloc_message.
void malloc_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The report of the allocator's settings and counters; does nothing unless
// option P is set.
void print_stats();
