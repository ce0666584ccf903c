// Taking an arena's lock through its gate: mutual exclusion while threads
// contend for it, whether they spin, park or block, with plain
// pthread_mutex_lock users (fork handlers, statistics) in between; no thread
// left waiting behind the gate while others keep the lock busy; the gate's
// counts back at zero once everyone is through.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <vector>

#include "memory/ArenaLock.h"

namespace {

struct Shared {
  pthread_mutex_t mutex;
  arena_lock_gate_t gate{};
  // Written under the lock only, without atomics: a lost update shows a
  // second holder.
  uint64_t counter = 0;
  uint32_t words[16] = {};
  int rounds = 0;
  bool stop = false;

  Shared() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mutex, &attr);
  }
  ~Shared() { pthread_mutex_destroy(&mutex); }

  void Lock() { arena_mutex_lock(&mutex, &gate); }
  void Unlock() { arena_mutex_unlock(&mutex, &gate); }
  void Update() {
    uint64_t seen = counter;
    for (uint32_t& w : words) w += uint32_t(seen);
    counter = seen + 1;
  }
  bool Stopped() { return __atomic_load_n(&stop, __ATOMIC_RELAXED); }
};

// Runs body(shared) on `count` threads at once and waits for them.
void RunThreads(int count, Shared* shared, void (*body)(Shared*)) {
  struct Job {
    Shared* shared;
    void (*body)(Shared*);
  } job{shared, body};
  std::vector<pthread_t> threads(count);
  for (pthread_t& t : threads) {
    pthread_create(&t, nullptr, [](void* arg) -> void* {
      Job* j = static_cast<Job*>(arg);
      j->body(j->shared);
      return nullptr;
    }, &job);
  }
  for (pthread_t t : threads) pthread_join(t, nullptr);
}

TEST(ArenaLock, ExcludesUnderContention) {
  Shared shared;
  shared.rounds = 20000;
  constexpr int kThreads = 8;
  RunThreads(kThreads, &shared, [](Shared* s) {
    for (int i = 0; i < s->rounds; i++) {
      // Every eighth round as the fork handlers take it; now and then a
      // holder that keeps the lock long enough for waiters to give up
      // spinning and block, or to time out at the gate.
      if (i % 8 == 0) pthread_mutex_lock(&s->mutex);
      else s->Lock();
      s->Update();
      if (i % 4096 == 1) usleep(2000);
      if (i % 8 == 0) pthread_mutex_unlock(&s->mutex);
      else s->Unlock();
    }
  });
  EXPECT_EQ(shared.counter, uint64_t(kThreads) * 20000);
  EXPECT_EQ(shared.gate.spinners, 0u);
  EXPECT_EQ(shared.gate.parked, 0u);
}

TEST(ArenaLock, ParkedThreadGetsThroughWhileOthersKeepItBusy) {
  Shared shared;
  pthread_t busy;
  // Four threads that keep the lock busy until the main thread is through.
  pthread_create(&busy, nullptr, [](void* arg) -> void* {
    RunThreads(4, static_cast<Shared*>(arg), [](Shared* s) {
      while (!s->Stopped()) {
        s->Lock();
        s->Update();
        s->Unlock();
      }
    });
    return nullptr;
  }, &shared);
  // Hangs (and the test times out) if the gate holds a thread back for as
  // long as the lock stays busy.
  for (int i = 0; i < 50; i++) {
    shared.Lock();
    shared.Update();
    shared.Unlock();
  }
  __atomic_store_n(&shared.stop, true, __ATOMIC_RELAXED);
  pthread_join(busy, nullptr);
  EXPECT_EQ(shared.gate.spinners, 0u);
  EXPECT_EQ(shared.gate.parked, 0u);
}

}  // namespace
