// Guarded sampling: what it offers the engine (turning it on, its figures)
// and the crash report (the description of a heap error it caught, and the
// figures read while the process crashes). The allocator reaches it through
// memory/Hooks.h alone.
#pragma once

#include <signal.h>
#include <stddef.h>
#include <stdint.h>

extern "C" {

// The sampler's figures. All 0 while sampling is off.
struct QndGuardedFigures {
  unsigned rate;          // one allocation in `rate` on average is guarded
  unsigned slots;         // guarded blocks that may be alive at once
  unsigned slots_in_use;  // guarded blocks alive now
  uint64_t guarded;       // allocations guarded so far
  uint64_t slots_busy;    // allocations sampled that found every slot in use
  uint64_t errors;        // heap errors caught
};

// Turns sampling on: one allocation in `rate` (at least 1) guarded, at most
// `slots` (1 to 4096) guarded blocks alive at once. True when sampling is on
// afterwards: the first successful call, or the environment at start-up,
// wins and later calls change nothing.
bool qnd_enable_guarded_sampling(unsigned rate, unsigned slots);

// Copies the figures; read without the sampler's lock, so they may be torn
// by a moment.
void qnd_guarded_figures(QndGuardedFigures* out);
}

namespace quenda::guarded {

// Largest number of slots.
constexpr unsigned kMaxSlots = 4096;
// Slots when QUENDA_GUARD_SLOTS is not set.
constexpr unsigned kDefaultSlots = 64;

// Where a description is written: text, and one frame of a stack (number,
// code address); neither may allocate.
struct DescriptionSink {
  void (*text)(void* cookie, const char* text, size_t length);
  void (*frame)(void* cookie, int number, uintptr_t pc);
  void* cookie;
};

// Describes the heap error behind a crash, without the heap and without
// locks: a fault (`info`, `context` the handler's arguments) at an address
// inside the pool, or a double or invalid release the sampler caught before
// it crashed the process. Writes the section's lines (not its title) and
// returns true; false, writing nothing, when the crash is none of those.
bool DescribeMemoryError(const siginfo_t* info, const void* context, const DescriptionSink& sink);

}  // namespace quenda::guarded

namespace quenda::guarded {

// Proves the slot records consistent under the sampler's lock (counts
// against states, the queue of released slots, every block inside its
// slot's page). Null when they are, else a description of the first
// disagreement written into `message`. Allocates nothing.
const char* CheckSlots(char* message, size_t size);

}  // namespace quenda::guarded
