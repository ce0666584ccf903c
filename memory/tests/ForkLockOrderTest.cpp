// Fork against the C library's own locks: threads reading streams with
// getline (holding a stream's lock while they allocate), a thread flushing
// every stream (holding the list of streams while it waits for each
// stream's lock) and a thread forking in a loop, with children that
// allocate. A lock order that lets the forking thread hold the allocator's
// locks while it waits for the list of streams hangs here; each run is
// bounded, so a hang fails the test instead of stopping the suite.
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "heap_observers/HeapCheck.h"

namespace {

constexpr int kReaders = 4;
constexpr int kForks = 300;
constexpr int kSecondsOfForking = 15;
// Far beyond what the rounds above take; a run still going then is hung.
constexpr unsigned kHungAfterSeconds = 90;

std::atomic<bool> sStop{false};
const char* sLinesPath = nullptr;

void* ReadLines(void*) {
  FILE* f = fopen(sLinesPath, "r");
  if (f == nullptr) return nullptr;
  while (!sStop.load()) {
    // A fresh buffer every line: getline allocates while it holds the
    // stream's lock.
    char* line = nullptr;
    size_t capacity = 0;
    if (getline(&line, &capacity, f) < 0) rewind(f);
    free(line);
  }
  fclose(f);
  return nullptr;
}

void* FlushAll(void*) {
  while (!sStop.load()) fflush(nullptr);
  return nullptr;
}

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The scenario, in a process of its own started with the allocator's
// options under test; exits 0 when every child ended well and the heap
// checks out.
[[noreturn]] void RunScenario() {
  pthread_t threads[kReaders + 1];
  for (int i = 0; i < kReaders; i++) pthread_create(&threads[i], nullptr, ReadLines, nullptr);
  pthread_create(&threads[kReaders], nullptr, FlushAll, nullptr);

  int failures = 0;
  double deadline = Now() + kSecondsOfForking;
  for (int i = 0; i < kForks && Now() < deadline; i++) {
    pid_t pid = fork();
    if (pid == 0) {
      for (int j = 0; j < 50; j++) free(malloc(size_t(j) * 97 + 1));
      _exit(0);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      failures++;
    }
  }
  sStop = true;
  for (pthread_t t : threads) pthread_join(t, nullptr);
  if (failures != 0) {
    fprintf(stderr, "%d children did not end well\n", failures);
    _exit(1);
  }
  _exit(qnd_check_heap() == 0 ? 0 : 2);
}

std::string WriteLinesFile() {
  char path[] = "/tmp/quenda-fork-lines-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "";
  FILE* f = fdopen(fd, "w");
  for (int i = 0; i < 2000; i++) fprintf(f, "%0*d\n", 1 + (i * 37) % 300, i);
  fclose(f);
  return path;
}

class ForkLockOrder : public ::testing::TestWithParam<const char*> {};

TEST_P(ForkLockOrder, ForkWhileStreamsAreReadAndFlushed) {
  if (getenv("QUENDA_FORK_SCENARIO") != nullptr) {
    sLinesPath = getenv("QUENDA_FORK_LINES");
    RunScenario();
  }
  std::string lines = WriteLinesFile();
  ASSERT_FALSE(lines.empty());
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  std::string filter = std::string("--gtest_filter=") +
                       ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "." +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name();

  pid_t pid = fork();
  if (pid == 0) {
    alarm(kHungAfterSeconds);
    setenv("QUENDA_FORK_SCENARIO", "1", 1);
    setenv("QUENDA_FORK_LINES", lines.c_str(), 1);
    setenv("MALLOC_OPTIONS", GetParam(), 1);
    execl(self, self, filter.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  unlink(lines.c_str());
  EXPECT_FALSE(WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
      << "hung: still running after " << kHungAfterSeconds << " s";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// One arena for every thread, and eight arenas.
INSTANTIATE_TEST_SUITE_P(Arenas, ForkLockOrder, ::testing::Values("", "3N"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return info.param[0] == '\0' ? std::string("OneArena") : std::string("EightArenas");
                         });

}  // namespace
