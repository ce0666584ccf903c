// The guarded sampler's pool and slots: turning it on (environment or the
// engine), the per-thread sampling interval, placing a sampled allocation in
// a slot and releasing it, the lock around fork, and the figures.
//
// The pool is one mapping, guard page, slot page, guard page, ..., guard
// page, all inaccessible but the pages of live blocks. Reuse takes a slot
// never used before, else the one released longest ago, so that a released
// block stays inaccessible as long as possible.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "failure/AllocatorFrames.h"
#include "failure/Assertions.h"
#include "guarded/GuardedInternal.h"
#include "guarded/GuardedSampling.h"
#include "stackwalk/SelfMaps.h"
#include "stackwalk/StackWalk.h"

bool guarded_on = false;
uintptr_t guarded_pool_start = 0;
uintptr_t guarded_pool_size = 0;
__thread uint32_t guarded_countdown __attribute__((tls_model("initial-exec"))) = 0;

namespace quenda::guarded {

Sampler sSampler = {0, 0, 0, nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, MALLOC_MUTEX_INITIALIZER};
RefusedRelease sRefused;

namespace {

// Serialises turning on (the environment and the engine's calls).
malloc_mutex_t sEnableLock = MALLOC_MUTEX_INITIALIZER;

// Each thread's random state and the bounds of its stack's mapping.
struct ThreadState {
  uint32_t random;
  uintptr_t stackLow, stackHigh;
};
__thread ThreadState tState __attribute__((tls_model("initial-exec")));

uint32_t NextRandom(ThreadState* ts) {
  if (ts->random == 0) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    ts->random = uint32_t(syscall(SYS_gettid)) * 0x9e3779b1u ^ uint32_t(now.tv_nsec) ^
                 uint32_t(reinterpret_cast<uintptr_t>(ts));
    if (ts->random == 0) ts->random = 1;
  }
  uint32_t x = ts->random;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return ts->random = x;
}

// Allocations to the next guarded one: uniform in [1, 2 * rate - 1], mean
// rate, so that no pattern of allocations keeps clear of the samples.
uint32_t NextInterval(ThreadState* ts) {
  uint32_t span = 2 * sSampler.rate - 1;
  return span <= 1 ? 1 : 1 + NextRandom(ts) % span;
}

void SayBadValue(const char* name, const char* value, const char* range) {
  const char* const parts[] = {"quenda: ", name, "='", value, "' is not a number from ", range,
                               "; guarded sampling is off\n"};
  for (const char* part : parts) {
    if (write(STDERR_FILENO, part, strlen(part)) < 0) return;
  }
}

// A decimal number in [low, high]; false for anything else.
bool ParseNumber(const char* text, unsigned low, unsigned high, unsigned* out) {
  uint64_t value = 0;
  const char* p = text;
  for (; *p >= '0' && *p <= '9' && value <= high; p++) value = value * 10 + unsigned(*p - '0');
  if (p == text || *p != '\0' || value < low || value > high) return false;
  *out = unsigned(value);
  return true;
}

// Maps the pool and the records and publishes them; caller holds
// sEnableLock. False, with nothing mapped, when the memory cannot be had.
bool TurnOn(unsigned rate, unsigned slots) {
  size_t poolSize = (2 * size_t(slots) + 1) * pagesize;
  void* pool = mmap(nullptr, poolSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (pool == MAP_FAILED) return false;
  // Each slot page a mapping of its own: the guard pages are marked as
  // nothing a core file needs and the slot pages as what it does, so that
  // no two neighbours are alike. A page's change of protection then neither
  // splits the pool's mapping nor merges it back, which costs the kernel
  // about twice the change itself. (Should the marks be refused, the pages
  // are only dearer to change.)
  madvise(pool, poolSize, MADV_DONTDUMP);
  for (unsigned i = 0; i < slots; i++) {
    madvise(reinterpret_cast<void*>(SlotPageIn(reinterpret_cast<uintptr_t>(pool), i)), pagesize, MADV_DODUMP);
  }
  size_t recordsSize = page_ceiling(slots * sizeof(Slot) + slots * sizeof(uint32_t));
  void* records = mmap(nullptr, recordsSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (records == MAP_FAILED) {
    munmap(pool, poolSize);
    return false;
  }
  sSampler.rate = rate;
  sSampler.slotCount = slots;
  sSampler.pool = reinterpret_cast<uintptr_t>(pool);
  sSampler.slots = static_cast<Slot*>(records);
  sSampler.queue = reinterpret_cast<uint32_t*>(sSampler.slots + slots);
  InstallFaultHandler();
  guarded_pool_start = sSampler.pool;
  guarded_pool_size = poolSize;
  __atomic_store_n(&guarded_on, true, __ATOMIC_RELEASE);
  __atomic_store_n(&allocator_hooked, true, __ATOMIC_RELEASE);
  return true;
}

bool Enable(unsigned rate, unsigned slots) {
  malloc_mutex_lock(&sEnableLock);
  bool on = guarded_on || TurnOn(rate, slots);
  malloc_mutex_unlock(&sEnableLock);
  return on;
}

// Places a block of `size` bytes in the page at `page`, against the page's
// end as far as `alignment` allows or at its start, chosen at random.
uintptr_t Place(uintptr_t page, size_t size, size_t alignment, ThreadState* ts) {
  if (alignment == 0) alignment = size <= 4 ? 4 : size <= 8 ? 8 : quantum;
  if (NextRandom(ts) & 1) return page;
  return (page + pagesize - size) & ~(uintptr_t(alignment) - 1);
}

// A slot for a new block, under the lock: never used, else the one released
// longest ago; slotCount when every slot holds a live block.
unsigned TakeSlot() {
  if (sSampler.everUsed < sSampler.slotCount) return sSampler.everUsed++;
  if (sSampler.queueCount == 0) return sSampler.slotCount;
  unsigned index = sSampler.queue[sSampler.queueHead];
  sSampler.queueHead = (sSampler.queueHead + 1) % sSampler.slotCount;
  sSampler.queueCount--;
  return index;
}

// A release refused: described, then the crash sequence with the reason.
[[noreturn]] QUENDA_ALLOCATOR_FRAME void Refuse(ReleaseError error, uintptr_t address, unsigned slot) {
  sRefused.address = address;
  sRefused.slot = slot;
  sRefused.thread = pid_t(syscall(SYS_gettid));
  sRefused.depth = CaptureStack(sRefused.stack);
  __atomic_store_n(&sRefused.error, int(error), __ATOMIC_RELEASE);
  __atomic_add_fetch(&sSampler.errors, 1, __ATOMIC_RELAXED);
  malloc_mutex_unlock(&sSampler.lock);
  DescribeToStandardError(nullptr, nullptr);
  if (error == ReleaseError::kDouble) {
    QND_CRASH("guarded sampling: double release of a heap block");
  }
  QND_CRASH("guarded sampling: invalid release of an address that is not a heap block's start");
}

}  // namespace

// Leaves out the allocator's frames at the top; walks within the mapping of
// the thread's stack, so that a frame pointer that is not one ends the walk.
QUENDA_ALLOCATOR_FRAME __attribute__((noinline)) uint8_t CaptureStack(uintptr_t* pcs) {
  ThreadState* ts = &tState;
  void** bp = static_cast<void**>(__builtin_frame_address(0));
  uintptr_t here = reinterpret_cast<uintptr_t>(bp);
  if ((here < ts->stackLow || here >= ts->stackHigh) &&
      !FindSelfMapping(here, &ts->stackLow, &ts->stackHigh)) {
    ts->stackLow = ts->stackHigh = 0;
    return 0;
  }
  struct Captured {
    uintptr_t* pcs;
    uint8_t depth;
  } captured = {pcs, 0};
  auto keep = [](uint32_t, void* pc, void*, void* closure) {
    auto* c = static_cast<Captured*>(closure);
    if (c->depth == 0 && is_allocator_frame(pc)) return;
    if (c->depth < kMaxFrames) c->pcs[c->depth++] = reinterpret_cast<uintptr_t>(pc);
  };
  FramePointerStackWalk(keep, 0, 64, &captured, bp,
                        reinterpret_cast<void*>(ts->stackHigh - 2 * sizeof(void*)));
  return captured.depth;
}

unsigned NearestSlot(uintptr_t address) {
  uintptr_t page = (address - sSampler.pool) / pagesize;
  if (page % 2 == 1) return unsigned(page / 2);
  // A guard page: the block before it (an access past its end) or after it
  // (before its start), whichever used block is nearer.
  unsigned before = page == 0 ? sSampler.slotCount : unsigned(page / 2 - 1);
  unsigned after = page / 2 < sSampler.slotCount ? unsigned(page / 2) : sSampler.slotCount;
  auto distance = [&](unsigned index) -> uintptr_t {
    if (index >= sSampler.slotCount || sSampler.slots[index].state == SlotState::kUnused) return UINTPTR_MAX;
    const Slot& s = sSampler.slots[index];
    return address < s.block ? s.block - address : address - (s.block + s.size);
  };
  uintptr_t a = distance(before), b = distance(after);
  if (a == UINTPTR_MAX && b == UINTPTR_MAX) return sSampler.slotCount;
  return a <= b ? before : after;
}

}  // namespace quenda::guarded

using namespace quenda::guarded;

void guarded_init() {
  const char* rateText = getenv("QUENDA_GUARD_SAMPLE_RATE");
  if (rateText == nullptr || *rateText == '\0') return;
  unsigned rate = 0, slots = kDefaultSlots;
  if (!ParseNumber(rateText, 0, UINT32_MAX / 2, &rate)) {
    SayBadValue("QUENDA_GUARD_SAMPLE_RATE", rateText, "0 to 2147483647");
    return;
  }
  const char* slotsText = getenv("QUENDA_GUARD_SLOTS");
  if (slotsText != nullptr && *slotsText != '\0' && !ParseNumber(slotsText, 1, kMaxSlots, &slots)) {
    SayBadValue("QUENDA_GUARD_SLOTS", slotsText, "1 to 4096");
    return;
  }
  if (rate == 0) return;
  if (!Enable(rate, slots)) {
    const char message[] = "quenda: no memory for guarded sampling's pool; guarded sampling is off\n";
    if (write(STDERR_FILENO, message, sizeof message - 1) < 0) return;
  }
}

QUENDA_ALLOCATOR_FRAME void* guarded_sample(size_t size, size_t alignment, bool zero) {
  ThreadState* ts = &tState;
  if (guarded_countdown == 0) {
    guarded_countdown = NextInterval(ts);
    if (guarded_countdown > 1) {
      guarded_countdown--;
      return nullptr;
    }
  }
  guarded_countdown = NextInterval(ts);

  malloc_mutex_lock(&sSampler.lock);
  unsigned index = TakeSlot();
  if (index == sSampler.slotCount) {
    __atomic_add_fetch(&sSampler.slotsBusy, 1, __ATOMIC_RELAXED);
    malloc_mutex_unlock(&sSampler.lock);
    return nullptr;
  }
  Slot& slot = sSampler.slots[index];
  uintptr_t page = SlotPage(index);
  if (mprotect(reinterpret_cast<void*>(page), pagesize, PROT_READ | PROT_WRITE) != 0) {
    // Back to the never-used end or the queue's head, as it was.
    if (slot.state == SlotState::kUnused) {
      sSampler.everUsed--;
    } else {
      sSampler.queueHead = (sSampler.queueHead + sSampler.slotCount - 1) % sSampler.slotCount;
      sSampler.queueCount++;
    }
    __atomic_add_fetch(&sSampler.slotsBusy, 1, __ATOMIC_RELAXED);
    malloc_mutex_unlock(&sSampler.lock);
    return nullptr;
  }
  slot.block = Place(page, size, alignment, ts);
  slot.size = size;
  slot.state = SlotState::kLive;
  slot.allocThread = pid_t(syscall(SYS_gettid));
  slot.allocDepth = CaptureStack(slot.allocStack);
  slot.releaseThread = 0;
  slot.releaseDepth = 0;
  __atomic_add_fetch(&sSampler.inUse, 1, __ATOMIC_RELAXED);
  __atomic_add_fetch(&sSampler.guarded, 1, __ATOMIC_RELAXED);
  malloc_mutex_unlock(&sSampler.lock);
  // A reused page comes back zeroed where the system took the released
  // page back; calloc's block is zeroed all the same, so as not to rest on
  // that.
  void* block = reinterpret_cast<void*>(slot.block);
  if (zero) memset(block, 0, size);
  return block;
}

QUENDA_ALLOCATOR_FRAME void guarded_release(void* ptr) {
  uintptr_t address = reinterpret_cast<uintptr_t>(ptr);
  malloc_mutex_lock(&sSampler.lock);
  unsigned index = NearestSlot(address);
  Slot* slot = index < sSampler.slotCount ? &sSampler.slots[index] : nullptr;
  if (slot == nullptr || slot->block != address || slot->state == SlotState::kUnused) {
    Refuse(ReleaseError::kInvalid, address, index);
  }
  if (slot->state == SlotState::kReleased) Refuse(ReleaseError::kDouble, address, index);
  slot->state = SlotState::kReleased;
  slot->releaseThread = pid_t(syscall(SYS_gettid));
  slot->releaseDepth = CaptureStack(slot->releaseStack);
  // Inaccessible at once, then its memory given back to the system, so
  // that a slot costs a page only while its block is alive.
  void* page = reinterpret_cast<void*>(SlotPage(index));
  mprotect(page, pagesize, PROT_NONE);
  madvise(page, pagesize, MADV_DONTNEED);
  sSampler.queue[(sSampler.queueHead + sSampler.queueCount) % sSampler.slotCount] = index;
  sSampler.queueCount++;
  __atomic_sub_fetch(&sSampler.inUse, 1, __ATOMIC_RELAXED);
  malloc_mutex_unlock(&sSampler.lock);
}

size_t guarded_size(const void* ptr) {
  uintptr_t address = reinterpret_cast<uintptr_t>(ptr);
  unsigned index = unsigned((address - sSampler.pool) / pagesize / 2);
  const Slot& slot = sSampler.slots[index < sSampler.slotCount ? index : 0];
  return slot.state == SlotState::kLive && slot.block == address ? slot.size : 0;
}

void guarded_prefork() {
  if (guarded_on) malloc_mutex_lock(&sSampler.lock);
}

void guarded_postfork() {
  if (guarded_on) malloc_mutex_unlock(&sSampler.lock);
}

extern "C" bool qnd_enable_guarded_sampling(unsigned rate, unsigned slots) {
  if (guarded_on) return true;
  if (rate == 0 || rate > UINT32_MAX / 2 || slots == 0 || slots > kMaxSlots) return false;
  // The allocator first: its initialisation reads the environment, which wins.
  free(malloc(1));
  return Enable(rate, slots);
}

extern "C" void qnd_guarded_figures(QndGuardedFigures* out) {
  QndGuardedFigures f = {};
  if (__atomic_load_n(&guarded_on, __ATOMIC_ACQUIRE)) {
    f.rate = sSampler.rate;
    f.slots = sSampler.slotCount;
    f.slots_in_use = __atomic_load_n(&sSampler.inUse, __ATOMIC_RELAXED);
    f.guarded = __atomic_load_n(&sSampler.guarded, __ATOMIC_RELAXED);
    f.slots_busy = __atomic_load_n(&sSampler.slotsBusy, __ATOMIC_RELAXED);
    f.errors = __atomic_load_n(&sSampler.errors, __ATOMIC_RELAXED);
  }
  *out = f;
}
