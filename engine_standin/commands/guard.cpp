// Shell command `guard KIND [start|end]`: commits one heap error on purpose
// on a guarded block, to try guarded sampling (see the top README, "Catching
// heap errors with sampling"). Sampling is turned on (one allocation in
// 1000, 64 slots) when it is off; then 48-byte blocks are allocated until
// one is guarded, placed at its page's start or end when asked. Each error
// is a function of its own, exported and never inlined, so that a
// description names it. `guard on RATE SLOTS` turns sampling on and says
// whether it is.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "engine_standin/ShellCommand.h"
#include "guarded/GuardedSampling.h"

namespace standin {

#define STANDIN_GUARD_FUNCTION __attribute__((noinline, no_sanitize("undefined")))
constexpr size_t kBlockSize = 48;
constexpr uintptr_t kPageSize = 4096;

// The block's address is kept through a volatile pointer: the compiler
// neither sees the error coming nor warns of it.
STANDIN_GUARD_FUNCTION int GuardReadAfterRelease(char* block) {
  volatile char* volatile kept = block;
  free(block);
  return kept[16];
}

STANDIN_GUARD_FUNCTION int GuardWriteAfterRelease(char* block) {
  volatile char* volatile kept = block;
  free(block);
  kept[16] = 1;
  return 0;
}

// Linear overruns, as real ones go: byte after byte until one faults.
STANDIN_GUARD_FUNCTION int GuardPastTheEnd(char* block) {
  volatile char* p = block;
  for (size_t i = kBlockSize; i < 2 * kPageSize; i++) p[i] = 1;
  return 0;
}

STANDIN_GUARD_FUNCTION int GuardBeforeTheStart(char* block) {
  volatile char* p = block;
  for (size_t i = 1; i < 2 * kPageSize; i++) p[-intptr_t(i)] = 1;
  return 0;
}

STANDIN_GUARD_FUNCTION int GuardDoubleRelease(char* block) {
  char* volatile kept = block;
  free(block);
  free(kept);
  return 0;
}

STANDIN_GUARD_FUNCTION int GuardInvalidRelease(char* block) {
  char* volatile inside = block + 8;
  free(inside);
  return 0;
}

// A guarded block of kBlockSize bytes, at its page's start or end when
// `placement` says so; null when none came within the tries.
__attribute__((noinline)) char* GuardAllocate(const char* placement) {
  void* kept[4096];
  size_t keptCount = 0;
  char* found = nullptr;
  for (int tries = 0; tries < 100000 && found == nullptr; tries++) {
    QndGuardedFigures before, after;
    qnd_guarded_figures(&before);
    char* block = static_cast<char*>(malloc(kBlockSize));
    qnd_guarded_figures(&after);
    uintptr_t at = reinterpret_cast<uintptr_t>(block);
    bool guarded = after.guarded != before.guarded;
    bool placed = placement == nullptr ||
                  (strcmp(placement, "start") == 0 ? at % kPageSize == 0
                                                   : (at + kBlockSize) % kPageSize == 0);
    if (guarded && placed) {
      found = block;
    } else if (guarded) {
      free(block);
    } else {
      // Kept until the end, so that the arenas do not hand the same block
      // out again and again.
      if (keptCount == sizeof kept / sizeof kept[0]) {
        while (keptCount > 0) free(kept[--keptCount]);
      }
      kept[keptCount++] = block;
    }
  }
  while (keptCount > 0) free(kept[--keptCount]);
  return found;
}

namespace {

const struct {
  const char* kind;
  int (*commit)(char* block);
} kKinds[] = {
    {"read-after-release", GuardReadAfterRelease},
    {"write-after-release", GuardWriteAfterRelease},
    {"past-the-end", GuardPastTheEnd},
    {"before-the-start", GuardBeforeTheStart},
    {"double-release", GuardDoubleRelease},
    {"invalid-release", GuardInvalidRelease},
};

int Usage() {
  fprintf(stderr, "usage: guard KIND [start|end] | guard on RATE SLOTS; KIND is one of");
  for (const auto& kind : kKinds) fprintf(stderr, " %s", kind.kind);
  fprintf(stderr, "\n");
  return 2;
}

int RunGuard(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "on") == 0) {
    // The answer is what it prints: a build whose allocator is the address
    // sanitizer's refuses.
    bool on = qnd_enable_guarded_sampling(unsigned(strtoul(argv[2], nullptr, 10)),
                                          unsigned(strtoul(argv[3], nullptr, 10)));
    printf("guarded sampling: %s\n", on ? "on" : "off");
    return 0;
  }
  if (argc < 2 || argc > 3) return Usage();
  const char* placement = argc == 3 ? argv[2] : nullptr;
  if (placement != nullptr && strcmp(placement, "start") != 0 && strcmp(placement, "end") != 0) {
    return Usage();
  }
  for (const auto& kind : kKinds) {
    if (strcmp(argv[1], kind.kind) != 0) continue;
    if (!qnd_enable_guarded_sampling(1000, 64)) {
      fprintf(stderr, "guard: sampling could not be turned on\n");
      return 1;
    }
    char* block = GuardAllocate(placement);
    if (block == nullptr) {
      fprintf(stderr, "guard: no guarded block came (every slot busy?)\n");
      return 1;
    }
    memset(block, 0x5a, kBlockSize);
    return kind.commit(block);
  }
  return Usage();
}

}  // namespace

STANDIN_SHELL_COMMAND(guard,
                      "guard KIND [start|end] | on RATE SLOTS  -- commit a heap error on a guarded block",
                      RunGuard);

}  // namespace standin
