// Taking an arena's lock: mutual exclusion while threads contend for it,
// whether they spin or block, and the lock still taken by plain
// pthread_mutex_lock users (fork handlers, statistics) in between.
#include <gtest/gtest.h>
#include <pthread.h>

#include "memory/ArenaLock.h"

namespace {

struct Shared {
  pthread_mutex_t mutex;
  // Written under the lock only, without atomics: a lost update shows a
  // second holder.
  uint64_t counter = 0;
  uint32_t words[16] = {};
  int rounds = 0;
};

TEST(ArenaLock, ExcludesUnderContention) {
  Shared shared;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
  ASSERT_EQ(pthread_mutex_init(&shared.mutex, &attr), 0);
  shared.rounds = 20000;
  constexpr int kThreads = 8;
  pthread_t threads[kThreads];
  for (int t = 0; t < kThreads; t++) {
    pthread_create(&threads[t], nullptr, [](void* arg) -> void* {
      Shared* s = static_cast<Shared*>(arg);
      for (int i = 0; i < s->rounds; i++) {
        // Every eighth round as the fork handlers take it.
        if (i % 8 == 0) pthread_mutex_lock(&s->mutex);
        else arena_mutex_lock(&s->mutex);
        uint64_t seen = s->counter;
        for (uint32_t& w : s->words) w += uint32_t(seen);
        s->counter = seen + 1;
        pthread_mutex_unlock(&s->mutex);
      }
      return nullptr;
    }, &shared);
  }
  for (pthread_t t : threads) pthread_join(t, nullptr);
  EXPECT_EQ(shared.counter, uint64_t(kThreads) * 20000);
  pthread_mutex_destroy(&shared.mutex);
}

}  // namespace
