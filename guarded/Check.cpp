// The heap check's proof of the sampler's slot records: every invariant
// written at guarded/GuardedInternal.h's Sampler and Slot.
#include <stdio.h>

#include "guarded/GuardedInternal.h"
#include "guarded/GuardedSampling.h"

namespace quenda::guarded {
namespace {

// Checks the sampler's records in stages, each relying on the one before: counters in range, then
// each slot's state and block bounds, then the totals, then the release queue. The first
// disagreement is formatted into the caller's buffer and ends the check. The caller holds the
// sampler's lock, because the queue pass temporarily changes slot records.
const char* CheckLocked(char* message, size_t size) {
  const Sampler& s = sSampler;
  if (s.everUsed > s.slotCount || s.queueCount > s.slotCount || s.queueHead >= s.slotCount) {
    snprintf(message, size, "%u slots used, %u queued from %u, of %u", s.everUsed, s.queueCount,
             s.queueHead, s.slotCount);
    return message;
  }
  unsigned live = 0, released = 0;
  for (unsigned i = 0; i < s.slotCount; i++) {
    const Slot& slot = s.slots[i];
    if (i >= s.everUsed) {
      if (slot.state != SlotState::kUnused) {
        snprintf(message, size, "slot %u beyond the %u used is not unused", i, s.everUsed);
        return message;
      }
      continue;
    }
    if (slot.state == SlotState::kLive) live++;
    else if (slot.state == SlotState::kReleased) released++;
    else {
      snprintf(message, size, "used slot %u is in no state of a used slot", i);
      return message;
    }
    uintptr_t page = SlotPage(i);
    if (slot.size == 0 || slot.block < page || slot.block + slot.size > page + pagesize) {
      snprintf(message, size, "slot %u: block %#zx of %zu bytes outside its page %#zx", i,
               size_t(slot.block), slot.size, size_t(page));
      return message;
    }
  }
  // Equal totals matter to the queue pass: queueCount distinct released slots are then all the
  // released slots, so none is missing from the queue.
  if (live != s.inUse || released != s.queueCount) {
    snprintf(message, size, "%u live and %u released slots, counted %u and %u queued", live,
             released, s.inUse, s.queueCount);
    return message;
  }
  // Each queued slot released and queued once: a second visit finds its
  // mark, kept in the stack's depth's top bit meanwhile.
  const char* fault = nullptr;
  unsigned visited = 0;
  for (; visited < s.queueCount && fault == nullptr; visited++) {
    unsigned index = s.queue[(s.queueHead + visited) % s.slotCount];
    // The index is bounded before it reaches the slots. A depth is at most kMaxFrames, 32, so bit
    // 0x80 is free for the mark.
    if (index >= s.everUsed || s.slots[index].state != SlotState::kReleased ||
        (s.slots[index].releaseDepth & 0x80) != 0) {
      snprintf(message, size, "queue entry %u names slot %u, not a released slot queued once", visited,
               index);
      fault = message;
      // Leaves before visited++, so the loop below unmarks just the entries marked here and never
      // indexes with a bad one.
      break;
    }
    s.slots[index].releaseDepth |= 0x80;
  }
  for (unsigned i = 0; i < visited; i++) {
    unsigned index = s.queue[(s.queueHead + i) % s.slotCount];
    s.slots[index].releaseDepth &= 0x7f;
  }
  return fault;
}

}  // namespace

const char* CheckSlots(char* message, size_t size) {
  // Acquire pairs with the release store in TurnOn, making the record pointers visible.
  if (!__atomic_load_n(&guarded_on, __ATOMIC_ACQUIRE)) return nullptr;
  malloc_mutex_lock(&sSampler.lock);
  const char* fault = CheckLocked(message, size);
  malloc_mutex_unlock(&sSampler.lock);
  return fault;
}

}  // namespace quenda::guarded
