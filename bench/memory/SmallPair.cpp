// Runs pairs of malloc(32) and free between two marker functions, so that an
// instruction trace of the program (see count_small_pair.sh) can count what
// one pair costs in the steady state. With --thread a second thread is alive (blocked) while the
// pairs run, so the allocator takes its lock as in any threaded process.
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern "C" {
// The trace counts from the first call to the second; their addresses and
// that of run_pairs are read from the symbol table.
__attribute__((noinline)) void small_pair_begin() { asm volatile(""); }
__attribute__((noinline)) void small_pair_end() { asm volatile(""); }

// The loop itself: its own instructions are left out of the count.
__attribute__((noinline)) void run_pairs(int n) {
  for (int i = 0; i < n; i++) {
    void* p = malloc(32);
    asm volatile("" : : "r"(p) : "memory");
    free(p);
  }
}
}

int main(int argc, char** argv) {
  bool thread = argc > 1 && strcmp(argv[1], "--thread") == 0;
  int n = argc > 1 + thread ? atoi(argv[1 + thread]) : 1000;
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
  // Warm up: the code has run once, and one block of the class stays live,
  // as in any program, so that the pairs do not take and give back the
  // bin's run each time.
  void* keep = malloc(32);
  asm volatile("" : : "r"(keep) : "memory");
  run_pairs(100);
  small_pair_begin();
  run_pairs(n);
  small_pair_end();
  free(keep);
  if (thread) {
    (void)!write(fds[1], "x", 1);
    pthread_join(id, nullptr);
  }
  return 0;
}
