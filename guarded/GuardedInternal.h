// The sampler's records, shared by its pool (Pool.cpp), its description of
// faults (Fault.cpp) and the heap check. They live in a mapping of their own,
// never in the pool and never in the heap.
#pragma once

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "memory/AllocatorInternal.h"
#include "memory/Hooks.h"

namespace quenda::guarded {

constexpr unsigned kMaxFrames = 32;

enum class SlotState : uint8_t { kUnused = 0, kLive = 1, kReleased = 2 };

// One slot: its page is the pool's page 2 * index + 1, between the guard
// pages 2 * index and 2 * index + 2. Its page is readable and writable
// exactly while the state is kLive. `block` lies inside the page and
// block + size at most at the page's end; both stay set after the release,
// so that a later fault can name the block.
struct Slot {
  uintptr_t block;
  size_t size;
  SlotState state;
  uint8_t allocDepth, releaseDepth;
  pid_t allocThread, releaseThread;
  uintptr_t allocStack[kMaxFrames];
  uintptr_t releaseStack[kMaxFrames];
};

// The sampler. Set once when it turns on, then changed under `lock`; a crash
// reads it without the lock. Invariants: slots [0, everUsed) have been used,
// the rest never; inUse counts the kLive slots; the queue holds exactly the
// kReleased slots, oldest release first (queue[(queueHead + i) % slotCount]
// for i < queueCount).
struct Sampler {
  unsigned rate;
  unsigned slotCount;
  uintptr_t pool;  // guarded_pool_start
  Slot* slots;
  uint32_t* queue;
  unsigned everUsed;
  unsigned inUse;
  unsigned queueHead, queueCount;
  // Aligned so that their atomic reads and additions are single
  // instructions on i386.
  alignas(8) uint64_t guarded;
  alignas(8) uint64_t slotsBusy;
  alignas(8) uint64_t errors;
  malloc_mutex_t lock;
};
extern Sampler sSampler;

inline uintptr_t SlotPageIn(uintptr_t pool, unsigned index) {
  return pool + (2 * uintptr_t(index) + 1) * pagesize;
}
inline uintptr_t SlotPage(unsigned index) { return SlotPageIn(sSampler.pool, index); }

// The slot whose page or whose neighbouring guard pages hold `address` (an
// address in the pool): its page's slot, or for a guard page the slot on
// either side whose block is nearer. slotCount when no slot is near.
unsigned NearestSlot(uintptr_t address);

// A release the sampler refused, kept for the crash that follows it.
enum class ReleaseError : int { kNone = 0, kDouble = 1, kInvalid = 2 };
struct RefusedRelease {
  int error;  // a ReleaseError, as an int for the atomic operations
  uintptr_t address;
  unsigned slot;
  pid_t thread;
  uint8_t depth;
  uintptr_t stack[kMaxFrames];
};
extern RefusedRelease sRefused;
inline ReleaseError RefusedError() {
  return ReleaseError(__atomic_load_n(&sRefused.error, __ATOMIC_ACQUIRE));
}

// Writes the description of the refused release or the fault to standard
// error once per process (Fault.cpp).
void DescribeToStandardError(const siginfo_t* info, const void* context);

// Takes the caller's stack, leaving out the allocator's frames; the number
// of frames kept.
uint8_t CaptureStack(uintptr_t* pcs);

}  // namespace quenda::guarded

namespace quenda::guarded {
// Installs the handler of SIGSEGV and SIGBUS that describes a fault in the
// pool and hands the signal on (Fault.cpp).
void InstallFaultHandler();
}  // namespace quenda::guarded
