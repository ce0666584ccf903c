// The heap profile in a program that runs on the allocator, started with
// QUENDA_HEAP_PROFILE set and a rate of 1 byte (set by CTest), so that every
// allocation of a few dozen bytes or more is sampled and the live set is
// exact. Each test allocates from call sites of its own and finds them in
// the profile by the return address of the helper that made the call.
#include <errno.h>
#include <malloc.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "failure/AllocatorFrames.h"
#include "failure/Infallible.h"
#include "heap_observers/HeapProfile.h"
#include "heap_observers/HeapProfileReader.h"

#pragma GCC diagnostic ignored "-Wuse-after-free"

extern "C" size_t malloc_good_size(size_t size);

namespace {

using quenda::HeapProfileCounts;
using quenda::HeapProfileText;

std::string TempPath(const char* name) {
  return "/tmp/quenda-heap-profile-test-" + std::to_string(getpid()) + "-" + name;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The profile as it stands now.
HeapProfileText Profile() {
  std::string path = TempPath("now");
  HeapProfileText profile;
  EXPECT_EQ(qnd_write_heap_profile(path.c_str()), 0);
  EXPECT_TRUE(quenda::ReadHeapProfile(path, &profile));
  unlink(path.c_str());
  return profile;
}

// The counts of every stack that holds `site` among its first three frames,
// added up. The stacks must start below the allocator's frames.
HeapProfileCounts AtSite(const HeapProfileText& profile, uintptr_t site) {
  HeapProfileCounts sum;
  for (const auto& stack : profile.stacks) {
    const auto& f = stack.frames;
    bool here = false;
    for (size_t i = 0; i < f.size() && i < 3; i++) here |= f[i] == site;
    if (!here) continue;
    EXPECT_FALSE(is_allocator_frame(reinterpret_cast<void*>(f[0]))) << std::hex << f[0];
    sum += stack.counts;
  }
  return sum;
}

// The header's sums are those of the lines.
void ExpectConsistent(const HeapProfileText& profile) {
  HeapProfileCounts sum;
  for (const auto& stack : profile.stacks) {
    sum += stack.counts;
    EXPECT_LE(stack.counts.liveCount, stack.counts.totalCount);
  }
  EXPECT_EQ(sum.liveCount, profile.sums.liveCount);
  EXPECT_EQ(sum.liveBytes, profile.sums.liveBytes);
  EXPECT_EQ(sum.totalCount, profile.sums.totalCount);
  EXPECT_EQ(sum.totalBytes, profile.sums.totalBytes);
}

// Runs `allocate` from a frame of its own; `*site` is where that frame
// returns to, a frame the profile must show right above the helper's.
using Allocate = void* (*)(void* context);
__attribute__((noinline)) void* AllocateAt(Allocate allocate, uintptr_t* site,
                                           void* context = nullptr) {
  void* p = allocate(context);
  *site = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  __asm__ volatile("" ::: "memory");
  return p;
}

const std::string kText999(999, 't');

// Far more than a 32-bit process can be given; not a constant, so the
// compiler does not refuse the call that asks for it.
volatile size_t sImpossible = 0xfffff000;

struct AllocationCase {
  const char* name;
  size_t size;  // requested
  Allocate allocate;
};

void* Posix(int (*f)(void**, size_t, size_t), size_t alignment, size_t size) {
  void* p = nullptr;
  return f(&p, alignment, size) == 0 ? p : nullptr;
}

}  // namespace

TEST(HeapProfile, EveryAllocationFunctionIsRecordedAtItsCallerAndReleased) {
  const AllocationCase kCases[] = {
      {"malloc", 1000, [](void*) -> void* { return malloc(1000); }},
      {"malloc large", 100000, [](void*) -> void* { return malloc(100000); }},
      {"malloc huge", 3 << 20, [](void*) -> void* { return malloc(3 << 20); }},
      {"calloc", 1000, [](void*) -> void* { return calloc(10, 100); }},
      {"realloc of null", 1000, [](void*) -> void* { return realloc(nullptr, 1000); }},
      {"memalign", 1000, [](void*) -> void* { return memalign(64, 1000); }},
      {"memalign huge alignment", 5000, [](void*) -> void* { return memalign(2 << 20, 5000); }},
      {"posix_memalign", 1000, [](void*) -> void* { return Posix(posix_memalign, 64, 1000); }},
      {"aligned_alloc", 1024, [](void*) -> void* { return aligned_alloc(64, 1024); }},
      {"valloc", 1000, [](void*) -> void* { return valloc(1000); }},
      {"strdup", 1000, [](void*) -> void* { return static_cast<void*>(strdup(kText999.c_str())); }},
      {"strndup", 1000, [](void*) -> void* { return static_cast<void*>(strndup(kText999.c_str(), 999)); }},
      {"qnd_xmalloc", 1000, [](void*) -> void* { return qnd_xmalloc(1000); }},
      {"qnd_xcalloc", 1000, [](void*) -> void* { return qnd_xcalloc(10, 100); }},
      {"qnd_xrealloc of null", 1000, [](void*) -> void* { return qnd_xrealloc(nullptr, 1000); }},
      {"qnd_xstrdup", 1000, [](void*) -> void* { return static_cast<void*>(qnd_xstrdup(kText999.c_str())); }},
      {"qnd_xstrndup", 1000, [](void*) -> void* { return static_cast<void*>(qnd_xstrndup(kText999.c_str(), 999)); }},
      {"qnd_xmemalign", 1000, [](void*) -> void* { return qnd_xmemalign(64, 1000); }},
      {"qnd_xposix_memalign", 1000, [](void*) -> void* { return Posix(qnd_xposix_memalign, 64, 1000); }},
      {"qnd_posix_memalign", 1000, [](void*) -> void* { return Posix(qnd_posix_memalign, 64, 1000); }},
      {"qnd_xvalloc", 1000, [](void*) -> void* { return qnd_xvalloc(1000); }},
  };
  uint64_t calls = 0;
  for (const AllocationCase& c : kCases) {
    SCOPED_TRACE(c.name);
    calls++;
    uintptr_t site = 0;
    void* p = AllocateAt(c.allocate, &site);
    ASSERT_NE(p, nullptr);
    HeapProfileCounts live = AtSite(Profile(), site);
    EXPECT_EQ(live.liveCount, 1u);
    EXPECT_EQ(live.liveBytes, c.size);
    free(p);
    HeapProfileCounts released = AtSite(Profile(), site);
    EXPECT_EQ(released.liveCount, 0u);
    EXPECT_EQ(released.liveBytes, 0u);
    EXPECT_EQ(released.totalCount, calls);  // every case calls from the same site
  }
}

TEST(HeapProfile, ReallocationReleasesTheOldBlockAndRecordsTheNew) {
  uintptr_t first = 0, moved = 0, inPlace = 0, failed = 0;
  void* p = AllocateAt([](void*) -> void* { return malloc(100); }, &first);
  // A small block grown to a large one moves.
  void* q = AllocateAt([](void* old) { return realloc(old, 200000); }, &moved, p);
  ASSERT_NE(q, nullptr);
  ASSERT_NE(q, p);
  // Shrunk within its pages, it stays where it is: still a release and an
  // allocation of the new size, at the new call site.
  void* r = AllocateAt([](void* old) { return realloc(old, 199000); }, &inPlace, q);
  ASSERT_EQ(r, q);
  // A failed reallocation leaves the block and its record as they were.
  void* none = AllocateAt([](void* old) { return realloc(old, sImpossible); }, &failed, r);
  ASSERT_EQ(none, nullptr);

  HeapProfileText profile = Profile();
  EXPECT_EQ(AtSite(profile, first).liveCount, 0u);
  EXPECT_EQ(AtSite(profile, first).totalCount, 1u);
  EXPECT_EQ(AtSite(profile, moved).liveCount, 0u);
  EXPECT_EQ(AtSite(profile, moved).totalBytes, 200000u);
  EXPECT_EQ(AtSite(profile, inPlace).liveCount, 1u);
  EXPECT_EQ(AtSite(profile, inPlace).liveBytes, 199000u);
  EXPECT_EQ(AtSite(profile, failed).totalCount, 0u);

  free(r);
  EXPECT_EQ(AtSite(Profile(), inPlace).liveCount, 0u);
}

TEST(HeapProfile, ThreadsReleasingEachOthersBlocks) {
  constexpr int kThreads = 4;
  constexpr size_t kBlocks = 1500;
  struct Shared {
    std::vector<void*> blocks[kThreads];
    std::atomic<int> allocated{0};
    std::atomic<bool> done{false};
    std::atomic<uintptr_t> site{0};
  } shared;
  struct Job {
    Shared* shared;
    int index;
  } jobs[kThreads];

  auto run = [](void* arg) -> void* {
    Job* job = static_cast<Job*>(arg);
    Shared& s = *job->shared;
    for (size_t i = 0; i < kBlocks; i++) {
      uintptr_t site = 0;
      s.blocks[job->index].push_back(AllocateAt([](void*) -> void* { return malloc(300); }, &site));
      s.site = site;
    }
    s.allocated++;
    while (s.allocated.load() < kThreads) sched_yield();
    for (void* p : s.blocks[(job->index + 1) % kThreads]) free(p);
    return nullptr;
  };
  pthread_t ids[kThreads];
  for (int t = 0; t < kThreads; t++) {
    jobs[t] = {&shared, t};
    ASSERT_EQ(pthread_create(&ids[t], nullptr, run, &jobs[t]), 0);
  }
  // Profiles written meanwhile are snapshots: sums and lines agree.
  for (int i = 0; i < 5; i++) ExpectConsistent(Profile());
  for (pthread_t id : ids) pthread_join(id, nullptr);

  HeapProfileText profile = Profile();
  ExpectConsistent(profile);
  HeapProfileCounts counts = AtSite(profile, shared.site);
  EXPECT_EQ(counts.liveCount, 0u);
  EXPECT_EQ(counts.totalCount, kThreads * kBlocks);
  EXPECT_EQ(counts.totalBytes, kThreads * kBlocks * 300);
}

TEST(HeapProfile, ForkedChildKeepsAConsistentProfile) {
  constexpr size_t kBlocks = 40;
  uintptr_t parentSite = 0;
  // The child's call site, told to the parent through shared memory.
  auto* childSite = static_cast<uintptr_t*>(
      mmap(nullptr, sizeof(uintptr_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(childSite, MAP_FAILED);
  std::vector<void*> blocks;
  for (size_t i = 0; i < kBlocks; i++) blocks.push_back(AllocateAt([](void*) -> void* { return malloc(700); }, &parentSite));

  // Another thread samples all the time, so that forks meet it in the
  // middle of recording.
  std::atomic<bool> stop{false};
  pthread_t churn;
  ASSERT_EQ(pthread_create(&churn, nullptr, [](void* arg) -> void* {
    auto* stop = static_cast<std::atomic<bool>*>(arg);
    while (!stop->load()) free(malloc(2000));
    return nullptr;
  }, &stop), 0);

  std::string path = TempPath("child");
  for (int round = 0; round < 8; round++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (size_t i = 0; i < kBlocks / 2; i++) free(blocks[i]);
      std::vector<void*> made;
      for (int i = 0; i < 10; i++) made.push_back(AllocateAt([](void*) -> void* { return malloc(900); }, childSite));
      _exit(qnd_write_heap_profile(path.c_str()));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    HeapProfileText child;
    ASSERT_TRUE(quenda::ReadHeapProfile(path, &child));
    ExpectConsistent(child);
    EXPECT_EQ(AtSite(child, parentSite).liveCount, kBlocks / 2);
    EXPECT_EQ(AtSite(child, *childSite).liveCount, 10u);
  }
  stop = true;
  pthread_join(churn, nullptr);
  unlink(path.c_str());

  // A child that exits writes its profile beside the parent's file.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) exit(0);
  ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
  std::string childFile = std::string(getenv("QUENDA_HEAP_PROFILE")) + "." + std::to_string(pid);
  HeapProfileText atExit;
  EXPECT_TRUE(quenda::ReadHeapProfile(childFile, &atExit)) << childFile;
  EXPECT_EQ(AtSite(atExit, parentSite).liveCount, kBlocks);
  unlink(childFile.c_str());

  HeapProfileText parent = Profile();
  EXPECT_EQ(AtSite(parent, parentSite).liveCount, kBlocks);
  EXPECT_EQ(AtSite(parent, *childSite).totalCount, 0u);
  for (void* p : blocks) free(p);
  munmap(childSite, sizeof(uintptr_t));
}

TEST(HeapProfile, WrittenTwiceTheLiveSetIsTheSame) {
  uintptr_t site = 0;
  std::vector<void*> blocks;
  for (int i = 0; i < 100; i++) blocks.push_back(AllocateAt([](void*) -> void* { return malloc(4000); }, &site));
  std::string first = TempPath("first"), second = TempPath("second");
  ASSERT_EQ(qnd_write_heap_profile(first.c_str()), 0);
  ASSERT_EQ(qnd_write_heap_profile(second.c_str()), 0);
  std::string a = ReadFile(first), b = ReadFile(second);
  unlink(first.c_str());
  unlink(second.c_str());
  EXPECT_EQ(a.substr(0, a.find("MAPPED_LIBRARIES:")), b.substr(0, b.find("MAPPED_LIBRARIES:")));
  HeapProfileText profile;
  ASSERT_TRUE(quenda::ParseHeapProfile(a, &profile));
  ExpectConsistent(profile);
  EXPECT_EQ(AtSite(profile, site).liveBytes, 100u * 4000);
  for (void* p : blocks) free(p);
}

TEST(HeapProfile, ReleasingNullChangesNothing) {
  // The set's empty slots hold 0: a null release must not take one for a
  // sample (the set would count down and grow without end).
  auto virtualKiB = [] {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    unsigned long kib = 0, start, end;
    while (std::getline(maps, line)) {
      if (sscanf(line.c_str(), "%lx-%lx", &start, &end) == 2) kib += (end - start) / 1024;
    }
    return long(kib);
  };
  long before = virtualKiB();
  void* volatile none = nullptr;  // a call the compiler cannot leave out
  for (int i = 0; i < 200000; i++) free(none);
  std::vector<void*> sampled;
  for (int i = 0; i < 10; i++) sampled.push_back(malloc(1000));
  EXPECT_LT(virtualKiB() - before, 1024);
  for (void* p : sampled) free(p);
  ExpectConsistent(Profile());
}

TEST(HeapProfile, WritingReportsTheFileError) {
  EXPECT_EQ(qnd_write_heap_profile("/nonexistent-folder/profile"), ENOENT);
  EXPECT_EQ(qnd_write_heap_profile(nullptr), EINVAL);
}

namespace {

// Allocates with its frame's link pointing at `link`, as code that keeps no
// frame pointer can leave it.
__attribute__((noinline)) void* AllocateUnderLink(void* link) {
  void* volatile* frame = static_cast<void* volatile*>(__builtin_frame_address(0));
  void* saved = *frame;
  *frame = link;
  void* p = malloc(5003);
  *frame = saved;
  return p;
}

}  // namespace

TEST(HeapProfile, AWalkMeetingABadFrameStops) {
  // A thread on a stack of our own, just below a page that cannot be read:
  // a link into that page passes every test of the chain (above the frame,
  // below the initial stack's end, aligned) but lies outside the thread's
  // stack.
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  const size_t stackSize = 256 * 1024;
  char* region = static_cast<char*>(
      mmap(nullptr, stackSize + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(region, MAP_FAILED);
  ASSERT_EQ(mprotect(region + stackSize, page, PROT_NONE), 0);

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, region, stackSize);
  void* block = nullptr;
  pthread_t id;
  ASSERT_EQ(pthread_create(&id, &attr, [](void* link) -> void* { return AllocateUnderLink(link); },
                           region + stackSize),
            0);
  pthread_join(id, &block);
  pthread_attr_destroy(&attr);

  ASSERT_NE(block, nullptr);
  bool found = false;
  for (const auto& stack : Profile().stacks) found |= stack.counts.liveBytes == 5003;
  EXPECT_TRUE(found);
  free(block);
  munmap(region, stackSize + page);
}
