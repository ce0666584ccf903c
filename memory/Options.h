// Allocator options: the letters read once, at initialisation, from the
// target of the symbolic link /etc/malloc.conf, then MALLOC_OPTIONS, then the
// exported string _malloc_options, each applied on top of the one before.
#pragma once

#include <stddef.h>

extern "C" {
// Options compiled into a program that links the allocator; an empty string
// until the program points it elsewhere. Read once, after the other sources.
extern const char* _malloc_options;
}

// The settings the letters change, with their defaults.
struct malloc_settings {
  bool abort_on_error = false;       // A on, a off
  bool print_stats_on_exit = false;  // P on, p off
  size_t max_dirty_pages = 256;      // F doubles, f halves
  int arena_shift = 0;               // N adds one, n takes one away
};

// The options link; read with readlink, its target is the option text (the
// file it names is never opened). Tests point it at a link of their own.
extern const char* malloc_conf_link;

// Applies one option string letter by letter. A run of decimal digits before
// a letter repeats it (0 skips it). An unsupported character is reported
// through _malloc_message once per repetition and otherwise ignored.
void apply_malloc_options(malloc_settings* settings, const char* text);

// Applies the three sources in order: the link, MALLOC_OPTIONS when set,
// _malloc_options when not null. Allocates nothing.
void read_malloc_options(malloc_settings* settings);

// The number of arena slots for an arena shift: 1 unless the shift is
// positive, else 2^shift, capped so that the slot array fits in one chunk.
size_t arena_slot_count(int arena_shift);
