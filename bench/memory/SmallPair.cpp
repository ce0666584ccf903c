// Runs small allocations between two marker functions, so that an
// instruction trace of the program (see count_small_pair.sh) can count what
// one operation costs in the steady state: pairs of malloc(32) and free, or
// with --churn the small-churn workload (10000 live blocks of 8 to 512 bytes,
// each operation a free and a malloc at random). With --thread a second
// thread is alive (blocked) meanwhile, so the allocator takes its lock as in
// any threaded process.
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

uint32_t random_state = 1;
uint32_t next_random() {
  random_state ^= random_state << 13;
  random_state ^= random_state >> 17;
  random_state ^= random_state << 5;
  return random_state;
}

void* live[10000];

}  // namespace

extern "C" {
// The trace counts from the first call to the second; their addresses and
// those of the loops are read from the symbol table.
__attribute__((noinline)) void small_pair_begin() { asm volatile(""); }
__attribute__((noinline)) void small_pair_end() { asm volatile(""); }

// The loops themselves: their own instructions are left out of the count.
__attribute__((noinline)) void run_pairs(int n) {
  for (int i = 0; i < n; i++) {
    void* p = malloc(32);
    asm volatile("" : : "r"(p) : "memory");
    free(p);
  }
}

__attribute__((noinline)) void run_churn(int n) {
  for (int i = 0; i < n; i++) {
    uint32_t k = next_random() % 10000;
    free(live[k]);
    size_t size = 8 + next_random() % 505;
    live[k] = malloc(size);
    static_cast<volatile char*>(live[k])[0] = 1;
    static_cast<volatile char*>(live[k])[size - 1] = 1;
  }
}
}

int main(int argc, char** argv) {
  bool thread = false, churn = false;
  int n = 1000;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--thread") == 0) thread = true;
    else if (strcmp(argv[i], "--churn") == 0) churn = true;
    else n = atoi(argv[i]);
  }
  int fds[2];
  pthread_t id;
  if (thread) {
    if (pipe(fds) != 0) return 1;
    pthread_create(&id, nullptr, [](void* fd) -> void* {
      char c;
      (void)!read(*static_cast<int*>(fd), &c, 1);
      return nullptr;
    }, &fds[0]);
  }
  // Warm up: the code has run once, and for the pairs one block of the class
  // stays live, as in any program, so that they do not take and give back
  // the bin's run each time; the churn fills its live set and mixes it.
  void* keep = malloc(32);
  asm volatile("" : : "r"(keep) : "memory");
  if (churn) run_churn(50000);
  else run_pairs(100);
  small_pair_begin();
  if (churn) run_churn(n);
  else run_pairs(n);
  small_pair_end();
  free(keep);
  if (thread) {
    (void)!write(fds[1], "x", 1);
    pthread_join(id, nullptr);
  }
  return 0;
}
