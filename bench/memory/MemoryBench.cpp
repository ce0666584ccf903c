// Allocator benchmark: runs each workload in a child process per allocator
// (ours, glibc's malloc, mimalloc, tcmalloc), alternating the allocators
// within every round, and prints median times, peak RSS and the ratios of
// ours to each peer.
//
// The same source is built once per allocator: memory_bench links our
// allocator and exports it to the libraries of the process, as the
// executable does; memory_bench_glibc, _mimalloc and _tcmalloc link the
// peer's library instead. Run as `memory_bench`, the program is the driver;
// with `--worker` it runs one workload and reports one line on standard
// output.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "Libraries.h"

namespace {

// ---------------------------------------------------------------------------
// Worker side: workloads.

uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// Resident set size of this process in KiB, read without allocating.
long ResidentKiB() {
  int fd = open("/proc/self/statm", O_RDONLY);
  if (fd < 0) return 0;
  char text[128];
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  const char* p = strchr(text, ' ');
  return p ? strtol(p + 1, nullptr, 10) * (sysconf(_SC_PAGESIZE) / 1024) : 0;
}

struct Random {
  uint32_t state;
  explicit Random(uint32_t seed) : state(seed ? seed : 1) {}
  uint32_t Next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
  // Uniform in [low, high].
  size_t Between(size_t low, size_t high) { return low + Next() % (high - low + 1); }
  // Spread evenly over the powers of two between low and high, so that small
  // sizes are as frequent as they are in real programs.
  size_t LogBetween(size_t low, size_t high) {
    size_t top = low;
    int steps = 0;
    while (top < high) top <<= 1, steps++;
    size_t base = low << (Next() % (steps + 1));
    return std::min(high, Between(base, base * 2));
  }
};

// Writes the first and last byte, as a program filling it would touch both.
inline void Touch(void* p, size_t size) {
  static_cast<volatile char*>(p)[0] = 1;
  static_cast<volatile char*>(p)[size - 1] = 1;
}

// A working set of `slots` blocks whose members are replaced at random by
// new blocks of a size drawn by `size_of`.
template <typename SizeOf>
void Churn(uint32_t seed, size_t slots, size_t operations, SizeOf size_of) {
  Random random(seed);
  std::vector<void*> live(slots, nullptr);
  for (size_t i = 0; i < operations; i++) {
    size_t k = random.Next() % slots;
    free(live[k]);
    size_t size = size_of(random);
    live[k] = malloc(size);
    Touch(live[k], size);
  }
  for (void* p : live) free(p);
}

void SmallChurn(size_t scale) {
  Churn(1, 10000, 400000 * scale, [](Random& r) { return r.Between(8, 512); });
}

void MixedSizes(size_t scale) {
  Churn(2, 4000, 200000 * scale, [](Random& r) { return r.LogBetween(8, 65536); });
}

void LargeRuns(size_t scale) {
  Churn(3, 64, 40000 * scale, [](Random& r) { return r.LogBetween(4096, 1 << 20); });
}

void HugeBlocks(size_t scale) {
  Churn(4, 8, 2000 * scale, [](Random& r) { return r.Between(1 << 20, 8 << 20); });
}

// Buffers filled by appends of 16 to 256 bytes, each append a realloc, the
// way strings and arrays grow: four buffers at a time, interleaved, each
// growing to a final size between 4 KiB and 1 MiB and then released.
void ReallocGrowth(size_t scale) {
  Random random(5);
  struct Buffer {
    char* data = nullptr;
    size_t size = 0;
    size_t limit = 0;
  } buffers[4];
  for (size_t i = 0; i < 200000 * scale; i++) {
    Buffer& b = buffers[i % 4];
    if (b.data == nullptr) b.limit = random.LogBetween(4096, 1 << 20);
    size_t append = random.Between(16, 256);
    b.data = static_cast<char*>(realloc(b.data, b.size + append));
    memset(b.data + b.size, 'a', append);
    b.size += append;
    if (b.size >= b.limit) {
      free(b.data);
      b = Buffer();
    }
  }
  for (Buffer& b : buffers) free(b.data);
}

// A byte array grown by appends of 1000 bytes, its capacity raised by an
// eighth whenever an append does not fit, as a scripting language's byte
// array grows line by line; four of them, one after another, each to 80 MB
// and then released.
void ByteArrayGrowth(size_t scale) {
  const size_t kLimit = 80000000, kAppend = 1000;
  for (size_t round = 0; round < 4 * scale; round++) {
    char* data = nullptr;
    size_t size = 0, capacity = 0;
    while (size + kAppend <= kLimit) {
      if (size + kAppend > capacity) {
        capacity = size + kAppend + ((size + kAppend) >> 3);
        data = static_cast<char*>(realloc(data, capacity));
        if (data == nullptr) abort();
      }
      memset(data + size, 'l', kAppend);
      size += kAppend;
    }
    free(data);
  }
}

// What a C++ program spends its allocations on: node-based maps of strings,
// growing vectors, hash tables.
void Containers(size_t scale) {
  Random random(6);
  for (size_t round = 0; round < 4 * scale; round++) {
    std::map<uint32_t, std::string> names;
    std::unordered_map<uint32_t, std::vector<int>> lists;
    std::vector<std::string> log;
    for (int i = 0; i < 20000; i++) {
      uint32_t key = random.Next();
      names[key] = std::string(random.Between(16, 80), 'x');
      lists[key % 4096].push_back(i);
      if (i % 4 == 0) log.emplace_back(random.Between(20, 200), 'y');
    }
    bool drop = true;
    for (auto it = names.begin(); it != names.end(); drop = !drop) it = drop ? names.erase(it) : std::next(it);
  }
}

// Every thread churns small blocks of its own; the result is the total time.
void Threads(size_t scale, int threads) {
  struct Job {
    size_t operations;
    uint32_t seed;
  };
  std::vector<pthread_t> ids(threads);
  std::vector<Job> jobs(threads);
  for (int t = 0; t < threads; t++) {
    jobs[t] = {100000 * scale, uint32_t(100 + t)};
    pthread_create(&ids[t], nullptr, [](void* arg) -> void* {
      Job* job = static_cast<Job*>(arg);
      Churn(job->seed, 2000, job->operations, [](Random& r) { return r.Between(8, 512); });
      return nullptr;
    }, &jobs[t]);
  }
  for (pthread_t id : ids) pthread_join(id, nullptr);
}

// A single-producer, single-consumer ring of blocks in flight.
struct Ring {
  static constexpr uint32_t kSize = 1024;
  void* slots[kSize];
  alignas(64) uint32_t head = 0;  // written by the producer
  alignas(64) uint32_t tail = 0;  // written by the consumer
  size_t count;
  uint32_t seed;
};

// Blocks made by one thread and released by another: producer and consumer
// pairs joined by rings.
void CrossThread(size_t scale, int pairs) {
  auto produce = [](void* arg) -> void* {
    Ring* ring = static_cast<Ring*>(arg);
    Random random(ring->seed);
    for (size_t i = 0; i < ring->count; i++) {
      size_t size = random.Between(16, 256);
      void* p = malloc(size);
      Touch(p, size);
      uint32_t head = ring->head;
      while (head - __atomic_load_n(&ring->tail, __ATOMIC_ACQUIRE) == Ring::kSize) sched_yield();
      ring->slots[head % Ring::kSize] = p;
      __atomic_store_n(&ring->head, head + 1, __ATOMIC_RELEASE);
    }
    return nullptr;
  };
  auto consume = [](void* arg) -> void* {
    Ring* ring = static_cast<Ring*>(arg);
    for (size_t i = 0; i < ring->count; i++) {
      uint32_t tail = ring->tail;
      while (__atomic_load_n(&ring->head, __ATOMIC_ACQUIRE) == tail) sched_yield();
      free(ring->slots[tail % Ring::kSize]);
      __atomic_store_n(&ring->tail, tail + 1, __ATOMIC_RELEASE);
    }
    return nullptr;
  };
  std::vector<Ring> rings(pairs);
  std::vector<pthread_t> ids(2 * pairs);
  for (int i = 0; i < pairs; i++) {
    rings[i].count = 100000 * scale;
    rings[i].seed = uint32_t(7 + i);
    pthread_create(&ids[2 * i], nullptr, produce, &rings[i]);
    pthread_create(&ids[2 * i + 1], nullptr, consume, &rings[i]);
  }
  for (pthread_t id : ids) pthread_join(id, nullptr);
}

// The lock alone: every thread takes one adaptive mutex (the kind of an
// arena's lock), writes four cache lines of shared state under it (as a
// small allocation or release does), releases it and does some work of its
// own before the next round.
void LockHandoff(size_t scale, int threads) {
  struct Shared {
    pthread_mutex_t mutex;
    alignas(64) uint32_t lines[4][16];
    size_t rounds;
  };
  static Shared shared;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(&shared.mutex, &attr);
  shared.rounds = 200000 * scale;
  std::vector<pthread_t> ids(threads);
  for (int t = 0; t < threads; t++) {
    pthread_create(&ids[t], nullptr, [](void* arg) -> void* {
      Random random(uint32_t(reinterpret_cast<uintptr_t>(arg)));
      for (size_t i = 0; i < shared.rounds; i++) {
        pthread_mutex_lock(&shared.mutex);
        uint32_t k = random.Next() & 15;
        for (auto& line : shared.lines) line[k]++;
        pthread_mutex_unlock(&shared.mutex);
        for (int j = 0; j < 16; j++) random.Next();
      }
      return nullptr;
    }, reinterpret_cast<void*>(uintptr_t(t + 1)));
  }
  for (pthread_t id : ids) pthread_join(id, nullptr);
}

struct Memory {
  long peakKiB = 0;   // above the start of the workload
  long finalKiB = 0;
};

// Many small blocks, most of them released in random order, then larger
// blocks: an allocator that can reuse the holes needs less memory at the
// peak; the final figure shows what it gives back once the larger blocks are
// released again (one small block in eight stays live throughout).
Memory Fragmentation(size_t scale) {
  Random random(8);
  long base = ResidentKiB();
  std::vector<void*> small(100000 * scale);
  for (void*& p : small) {
    size_t size = random.Between(16, 512);
    p = malloc(size);
    memset(p, 1, size);
  }
  Memory memory;
  memory.peakKiB = ResidentKiB() - base;
  for (size_t i = 0; i < small.size(); i++) {
    size_t j = i + random.Next() % (small.size() - i);
    std::swap(small[i], small[j]);
  }
  for (size_t i = 0; i < small.size(); i++) {
    if (i % 8 != 0) free(small[i]), small[i] = nullptr;
  }
  std::vector<void*> larger(1000 * scale);
  for (void*& p : larger) {
    size_t size = random.Between(2048, 32768);
    p = malloc(size);
    memset(p, 2, size);
  }
  memory.peakKiB = std::max(memory.peakKiB, ResidentKiB() - base);
  for (void* p : larger) free(p);
  memory.finalKiB = ResidentKiB() - base;
  for (void* p : small) free(p);
  return memory;
}

// User and system time of the whole process (every thread) so far.
double CpuMs() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return (double(usage.ru_utime.tv_sec) + double(usage.ru_stime.tv_sec)) * 1e3 +
         (double(usage.ru_utime.tv_usec) + double(usage.ru_stime.tv_usec)) / 1e3;
}

int RunWorker(const char* workload, size_t scale) {
  double startCpu = CpuMs();
  uint64_t start = NowNs();
  Memory memory;
  std::string name(workload);
  if (name == "small-churn") SmallChurn(scale);
  else if (name == "mixed-sizes") MixedSizes(scale);
  else if (name == "large-runs") LargeRuns(scale);
  else if (name == "huge-blocks") HugeBlocks(scale);
  else if (name == "realloc-growth") ReallocGrowth(scale);
  else if (name == "byte-array-growth") ByteArrayGrowth(scale);
  else if (name == "containers") Containers(scale);
  else if (name == "sqlite") SqliteWorkload(scale);
  else if (name == "lua") LuaWorkload(scale);
  else if (name == "cross-thread") CrossThread(scale, 2);
  else if (name == "cross-thread-4") CrossThread(scale, 4);
  else if (name == "fragmentation") memory = Fragmentation(scale);
  else if (name.compare(0, 8, "threads-") == 0) Threads(scale, atoi(name.c_str() + 8));
  else if (name.compare(0, 5, "lock-") == 0) LockHandoff(scale, atoi(name.c_str() + 5));
  else return 2;
  uint64_t elapsed = NowNs() - start;
  double cpu = CpuMs() - startCpu;
  printf("%llu %ld %ld %.3f\n", (unsigned long long)elapsed, memory.peakKiB, memory.finalKiB, cpu);
  return 0;
}

// ---------------------------------------------------------------------------
// Driver side.

struct Allocator {
  const char* name;
  const char* program;  // beside the driver
};

const Allocator kAllocators[] = {
    {"ours", "memory_bench"},
    {"glibc", "memory_bench_glibc"},
    {"mimalloc", "memory_bench_mimalloc"},
    {"tcmalloc", "memory_bench_tcmalloc"},
};
constexpr int kAllocatorCount = 4;

struct Sample {
  double ms = 0;
  double cpuPerWall = 0;  // user and system time of the workload over its time
  double maxRssMiB = 0;  // of the whole child process
  double minorFaults = 0;  // of the whole child process
  double peakMiB = 0;    // fragmentation only: above the workload's start
  double finalMiB = 0;
};

std::string sDirectory;
// --options: MALLOC_OPTIONS for ours in every workload, before the letters a
// workload adds itself.
std::string sOursOptions;

const char* oursOptionsOrNull() { return sOursOptions.empty() ? nullptr : sOursOptions.c_str(); }

// Runs one workload in a child; false if the child failed. `heapProfile`:
// the file for QUENDA_HEAP_PROFILE, or null to leave the profile off;
// `guardRate`: QUENDA_GUARD_SAMPLE_RATE, or null to leave sampling off.
bool RunChild(const Allocator& allocator, const std::string& workload, size_t scale,
              const char* mallocOptions, Sample* out, const char* heapProfile = nullptr,
              const char* guardRate = nullptr) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  std::string program = sDirectory + "/" + allocator.program;
  std::string scaleText = std::to_string(scale);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    if (mallocOptions) setenv("MALLOC_OPTIONS", mallocOptions, 1);
    else unsetenv("MALLOC_OPTIONS");
    if (heapProfile) setenv("QUENDA_HEAP_PROFILE", heapProfile, 1);
    else unsetenv("QUENDA_HEAP_PROFILE");
    unsetenv("QUENDA_HEAP_PROFILE_RATE");
    if (guardRate) setenv("QUENDA_GUARD_SAMPLE_RATE", guardRate, 1);
    else unsetenv("QUENDA_GUARD_SAMPLE_RATE");
    unsetenv("QUENDA_GUARD_SLOTS");
    execl(program.c_str(), program.c_str(), "--worker", workload.c_str(), scaleText.c_str(),
          (char*)nullptr);
    _exit(127);
  }
  close(fds[1]);
  char line[256] = {};
  size_t used = 0;
  ssize_t n;
  while ((n = read(fds[0], line + used, sizeof line - 1 - used)) > 0) used += size_t(n);
  close(fds[0]);
  int status = 0;
  rusage usage = {};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "%s %s: child failed (status %#x)\n", allocator.name, workload.c_str(), status);
    return false;
  }
  unsigned long long ns = 0;
  long peak = 0, final = 0;
  double cpuMs = 0;
  if (sscanf(line, "%llu %ld %ld %lf", &ns, &peak, &final, &cpuMs) != 4) return false;
  out->ms = double(ns) / 1e6;
  out->cpuPerWall = ns > 0 ? cpuMs / out->ms : 0;
  out->maxRssMiB = double(usage.ru_maxrss) / 1024;
  out->minorFaults = double(usage.ru_minflt);
  out->peakMiB = double(peak) / 1024;
  out->finalMiB = double(final) / 1024;
  return true;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double MedianOf(const std::vector<Sample>& samples, double Sample::*field) {
  std::vector<double> v;
  for (const Sample& s : samples) v.push_back(s.*field);
  return Median(v);
}

// The median over rounds of num / den, round k against round k (rounds
// where den is 0 left out).
double MedianRatio(const std::vector<Sample>& num, const std::vector<Sample>& den,
                   double Sample::*field) {
  std::vector<double> v;
  for (size_t i = 0; i < std::min(num.size(), den.size()); i++) {
    if (den[i].*field > 0) v.push_back(num[i].*field / den[i].*field);
  }
  return Median(v);
}

struct Result {
  std::vector<Sample> samples[kAllocatorCount];
  double MedianOf(int a, double Sample::*field) const { return ::MedianOf(samples[a], field); }
  // The median over rounds of ours / peer, each round's pair measured
  // side by side.
  double RatioTo(int peer, double Sample::*field) const {
    return MedianRatio(samples[0], samples[peer], field);
  }
};

// Runs `workload` for `rounds` rounds, every allocator once per round, the
// order rotating from round to round so that no allocator always runs first.
// `extraOptions` are added to ours' MALLOC_OPTIONS; the peers ignore the
// variable.
Result Measure(const std::string& workload, int rounds, size_t scale, const char* extraOptions,
               bool oursOnly = false) {
  std::string options = sOursOptions + (extraOptions ? extraOptions : "");
  const char* oursOptions = options.empty() ? nullptr : options.c_str();
  Result result;
  for (int round = 0; round < rounds; round++) {
    for (int i = 0; i < kAllocatorCount; i++) {
      int a = (round + i) % kAllocatorCount;
      if (oursOnly && a != 0) continue;
      Sample s;
      if (RunChild(kAllocators[a], workload, scale, a == 0 ? oursOptions : nullptr, &s)) {
        result.samples[a].push_back(s);
      }
    }
  }
  return result;
}

// The median over rounds of base time / time, round k against round k.
double ThroughputRatio(const std::vector<Sample>& base, const std::vector<Sample>& samples) {
  return MedianRatio(base, samples, &Sample::ms);
}

void PrintRow(const std::string& label, const Result& r) {
  printf("%-22s", label.c_str());
  for (int a = 0; a < kAllocatorCount; a++) printf(" %9.1f", r.MedianOf(a, &Sample::ms));
  for (int a = 1; a < kAllocatorCount; a++) printf(" %7.2f", r.RatioTo(a, &Sample::ms));
  for (int a = 0; a < kAllocatorCount; a++) printf(" %6.1f", r.MedianOf(a, &Sample::maxRssMiB));
  printf("\n");
  fflush(stdout);
}

struct Target {
  std::string label;
  double value;
  double bar;
  bool atMost;
};

int RunDriver(int rounds, size_t scale, const std::vector<std::string>& only) {
  auto wanted = [&](const std::string& w) {
    return only.empty() || std::find(only.begin(), only.end(), w) != only.end();
  };
  printf("%d rounds, scale %zu; times in ms (median), ratios = median of ours/peer per round,\n"
         "max RSS in MiB of the whole process (the emulator's own memory included where\n"
         "programs run emulated)\n",
         rounds, scale);
  if (!sOursOptions.empty()) printf("ours with MALLOC_OPTIONS=%s\n", sOursOptions.c_str());
  printf("\n");
  printf("%-22s %9s %9s %9s %9s %7s %7s %7s %6s %6s %6s %6s\n", "workload", "ours", "glibc",
         "mimalloc", "tcmalloc", "/glibc", "/mi", "/tc", "ours", "glibc", "mi", "tc");

  std::vector<Target> targets;
  const struct {
    const char* name;
    double bar;
  } timed[] = {{"small-churn", 1.5},    {"mixed-sizes", 1.2}, {"large-runs", 0.5},
               {"huge-blocks", 1.0},    {"realloc-growth", 0.6}, {"containers", 0},
               {"sqlite", 0},           {"lua", 0},              {"cross-thread", 0},
               {"cross-thread-4", 1.0}};
  for (const auto& w : timed) {
    if (!wanted(w.name)) continue;
    Result r = Measure(w.name, rounds, scale, nullptr);
    PrintRow(w.name, r);
    if (w.bar > 0) targets.push_back({w.name, r.RatioTo(1, &Sample::ms), w.bar, true});
  }

  if (wanted("byte-array-growth")) {
    // Time, minor page faults and peak RSS of the whole process, each as the
    // median of ours / glibc per round.
    Result r = Measure("byte-array-growth", rounds, scale, nullptr);
    PrintRow("byte-array-growth", r);
    printf("%-22s", "  minor faults");
    for (int a = 0; a < kAllocatorCount; a++) printf(" %9.0f", r.MedianOf(a, &Sample::minorFaults));
    for (int a = 1; a < kAllocatorCount; a++) printf(" %7.2f", r.RatioTo(a, &Sample::minorFaults));
    printf("\n%-22s", "  max RSS ours/peer");
    printf(" %9s %9s %9s %9s", "", "", "", "");
    for (int a = 1; a < kAllocatorCount; a++) printf(" %7.2f", r.RatioTo(a, &Sample::maxRssMiB));
    printf("\n");
    targets.push_back({"byte array growth: time", r.RatioTo(1, &Sample::ms), 1.2, true});
    targets.push_back({"byte array growth: minor page faults", r.RatioTo(1, &Sample::minorFaults), 1.3, true});
    targets.push_back({"byte array growth: peak RSS", r.RatioTo(1, &Sample::maxRssMiB), 1.2, true});
  }

  if (wanted("threads")) {
    // Throughput relative to one thread: each thread does the same work, so
    // t threads in time T give t * T1 / T; the median over rounds of that
    // ratio, round k of t threads against round k of one thread.
    const char* const kOptions[] = {nullptr, "3N"};
    for (const char* options : kOptions) {
      Result one;
      for (int threads : {1, 2, 4, 8}) {
        std::string name = "threads-" + std::to_string(threads);
        Result r = Measure(name, rounds, scale, options);
        if (threads == 1) one = r;
        PrintRow(name + (options ? " (3N)" : ""), r);
        printf("%-22s", "  throughput vs 1");
        double scaling[kAllocatorCount];
        for (int a = 0; a < kAllocatorCount; a++) {
          scaling[a] = threads * ThroughputRatio(one.samples[a], r.samples[a]);
          printf(" %8.2fx", scaling[a]);
        }
        printf("\n%-22s", "  cpu time / wall");
        for (int a = 0; a < kAllocatorCount; a++) printf(" %9.2f", r.MedianOf(a, &Sample::cpuPerWall));
        printf("\n");
        std::string label = std::to_string(threads) + " threads, " +
                            (options ? "8 arenas" : "one arena") + ": throughput vs 1";
        if (options && threads == 8) targets.push_back({label, scaling[0], 4.0, false});
        if (!options && threads > 1) targets.push_back({label, scaling[0], 0.5, false});
        if (!options && threads == 8)
          targets.push_back({"8 threads, one arena: cpu time / wall", r.MedianOf(0, &Sample::cpuPerWall), 3.0, true});
        if (!options && threads == 1)
          targets.push_back({"1 thread, small blocks", r.RatioTo(1, &Sample::ms), 2.0, true});
      }
    }
  }

  if (wanted("lock")) {
    // The lock alone, ours only: time per thread count, the total number of
    // handoffs per second relative to one thread, and CPU time over wall.
    printf("\n%-22s %9s %9s %9s\n", "lock handoff", "ms", "vs 1", "cpu");
    Result one;
    for (int threads : {1, 2, 4, 8}) {
      std::string suffix = std::to_string(threads);
      Result lock = Measure("lock-" + suffix, rounds, scale, nullptr, true);
      if (threads == 1) one = lock;
      printf("%-22s %9.1f %8.2fx %9.2f\n", (suffix + " threads").c_str(),
             lock.MedianOf(0, &Sample::ms), threads * ThroughputRatio(one.samples[0], lock.samples[0]),
             lock.MedianOf(0, &Sample::cpuPerWall));
    }
  }

  if (wanted("profile")) {
    // The heap profile's cost: small churn on ours without and with
    // QUENDA_HEAP_PROFILE at the default rate, alternating, the ratio taken
    // per round.
    std::string path = "/tmp/memory-bench-" + std::to_string(getpid()) + ".heap";
    std::vector<Sample> off, on;
    for (int round = 0; round < rounds; round++) {
      Sample a, b;
      bool first = round % 2 == 0;
      bool ok = RunChild(kAllocators[0], "small-churn", scale, oursOptionsOrNull(), first ? &a : &b,
                         first ? nullptr : path.c_str()) &&
                RunChild(kAllocators[0], "small-churn", scale, oursOptionsOrNull(), first ? &b : &a,
                         first ? path.c_str() : nullptr);
      if (!ok) continue;
      off.push_back(a);
      on.push_back(b);
    }
    unlink(path.c_str());
    double ratio = MedianRatio(on, off, &Sample::ms);
    printf("%-22s %9.1f (profile off) %9.1f (profile on, default rate)  on/off %.3f\n",
           "small-churn, profile", MedianOf(off, &Sample::ms), MedianOf(on, &Sample::ms), ratio);
    targets.push_back({"small churn, heap profile on vs off", ratio, 1.10, true});
  }

  if (wanted("guarded")) {
    // Guarded sampling's cost: small churn, the containers, SQLite and Lua
    // on ours with sampling off, at one allocation in 1000 and at every
    // allocation (the default 64 slots), the order rotating per round, each
    // ratio taken per round; and the peak RSS added at 1 in 1000, in pages.
    for (const char* workload : {"small-churn", "containers", "sqlite", "lua"}) {
      const char* kRates[] = {nullptr, "1000", "1"};
      std::vector<Sample> runs[3];
      for (int round = 0; round < rounds; round++) {
        Sample got[3];
        bool ok = true;
        for (int k = 0; k < 3 && ok; k++) {
          int which = (round + k) % 3;
          ok = RunChild(kAllocators[0], workload, scale, oursOptionsOrNull(), &got[which], nullptr,
                        kRates[which]);
        }
        if (!ok) continue;
        for (int k = 0; k < 3; k++) runs[k].push_back(got[k]);
      }
      double at1000 = MedianRatio(runs[1], runs[0], &Sample::ms);
      double at1 = MedianRatio(runs[2], runs[0], &Sample::ms);
      double rssPages = (MedianOf(runs[1], &Sample::maxRssMiB) - MedianOf(runs[0], &Sample::maxRssMiB)) * 256;
      printf("%-22s %9.1f (off) %9.1f (1 in 1000) %9.1f (every one)  1000/off %.3f  1/off %.3f  "
             "RSS +%.0f pages at 1000\n",
             (std::string(workload) + ", guarded").c_str(), MedianOf(runs[0], &Sample::ms),
             MedianOf(runs[1], &Sample::ms), MedianOf(runs[2], &Sample::ms), at1000, at1, rssPages);
      targets.push_back({std::string(workload) + ", guarded sampling 1 in 1000 vs off", at1000, 1.05, true});
      targets.push_back({std::string(workload) + ", guarded sampling: peak RSS pages added", rssPages, 64, true});
    }
  }

  if (wanted("fragmentation")) {
    Result r = Measure("fragmentation", rounds, scale, nullptr);
    PrintRow("fragmentation", r);
    printf("%-22s", "  peak MiB");
    for (int a = 0; a < kAllocatorCount; a++) printf(" %9.1f", r.MedianOf(a, &Sample::peakMiB));
    printf("\n%-22s", "  final MiB");
    for (int a = 0; a < kAllocatorCount; a++) printf(" %9.1f", r.MedianOf(a, &Sample::finalMiB));
    printf("\n%-22s", "  peak ours/peer");
    printf(" %9s", "");
    for (int a = 1; a < kAllocatorCount; a++) printf(" %9.2f", r.RatioTo(a, &Sample::peakMiB));
    printf("\n");
    targets.push_back({"fragmentation peak RSS", r.RatioTo(1, &Sample::peakMiB), 1.0, true});
  }

  printf("\nTargets (against glibc unless stated):\n");
  for (const Target& t : targets) {
    bool met = t.atMost ? t.value <= t.bar : t.value >= t.bar;
    printf("  %-46s %6.2f  %s %g  %s\n", t.label.c_str(), t.value, t.atMost ? "<=" : ">=", t.bar,
           met ? "met" : "NOT met");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && strcmp(argv[1], "--worker") == 0) {
    return RunWorker(argv[2], argc >= 4 ? size_t(atoi(argv[3])) : 1);
  }
  std::string self(argv[0]);
  size_t slash = self.rfind('/');
  sDirectory = slash == std::string::npos ? "." : self.substr(0, slash);

  int rounds = 5;
  size_t scale = 1;
  std::vector<std::string> only;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = atoi(argv[++i]);
    else if (strcmp(argv[i], "--scale") == 0 && i + 1 < argc) scale = size_t(atoi(argv[++i]));
    else if (strcmp(argv[i], "--options") == 0 && i + 1 < argc) sOursOptions = argv[++i];
    else if (argv[i][0] == '-') {
      fprintf(stderr,
              "usage: %s [--rounds N] [--scale N] [--options LETTERS] [workload...]\n"
              "workloads: small-churn mixed-sizes large-runs huge-blocks realloc-growth\n"
              "           byte-array-growth containers sqlite lua cross-thread cross-thread-4\n"
              "           threads lock fragmentation profile guarded\n",
              argv[0]);
      return 2;
    } else {
      only.push_back(argv[i]);
    }
  }
  return RunDriver(rounds, scale, only);
}
