// Shell command `heap`: the heap profile of the process (on when quenda was
// started with QUENDA_HEAP_PROFILE=FILE).
//
//   heap                  the sites holding the most memory, estimated from
//                         the samples, with their call stacks
//   heap profile FILE     writes the profile to FILE, for google-pprof
//   heap keep malloc|calloc|new BYTES BLOCK
//                         allocates BYTES in blocks of BLOCK bytes (K and M
//                         suffixes allowed) through malloc, calloc or new[],
//                         releases every other block and keeps the rest
//                         until the process ends: known amounts from known
//                         functions, to see in the profile
//   heap check            the allocator's consistency check: "heap: consistent",
//                         or the broken rule's line and status 1
//   heap map FILE.svg     a picture of the heap's layout: every arena chunk's
//                         pages, the huge allocations, the totals
#include <cxxabi.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine_standin/Shell.h"
#include "engine_standin/ShellCommand.h"
#include "heap_observers/HeapCheck.h"
#include "heap_observers/HeapMap.h"
#include "heap_observers/HeapMapPicture.h"
#include "heap_observers/HeapProfile.h"
#include "heap_observers/HeapProfileReader.h"
#include "stackwalk/StackWalk.h"

namespace standin {

// The blocks `heap keep` holds; never released, so that they are still live
// when the profile is written at exit.
std::vector<void*>& KeptBlocks() {
  static auto* blocks = new std::vector<void*>();
  return *blocks;
}

// Releases the even blocks and keeps the odd ones.
void KeepEveryOther(const std::vector<void*>& made, void (*release)(void*)) {
  for (size_t i = 0; i < made.size(); i++) {
    if (i % 2 == 0) release(made[i]);
    else KeptBlocks().push_back(made[i]);
  }
}

// Out of line, with names of their own: the allocation sites. A frame of
// the caller of `new` is hidden from the frame-pointer walk (the C++
// library's operator new keeps no frame pointer), so the site of new[]
// shows as RunHeap.
__attribute__((noinline)) void KeepWithMalloc(size_t bytes, size_t block) {
  std::vector<void*> made;
  for (size_t done = 0; done + block <= bytes; done += block) {
    void* p = malloc(block);
    if (p == nullptr) break;
    memset(p, 1, block);
    made.push_back(p);
  }
  KeepEveryOther(made, free);
}

__attribute__((noinline)) void KeepWithCalloc(size_t bytes, size_t block) {
  std::vector<void*> made;
  for (size_t done = 0; done + block <= bytes; done += block) {
    void* p = calloc(1, block);
    if (p == nullptr) break;
    made.push_back(p);
  }
  KeepEveryOther(made, free);
}

__attribute__((noinline)) void KeepWithNew(size_t bytes, size_t block) {
  std::vector<void*> made;
  for (size_t done = 0; done + block <= bytes; done += block) {
    char* p = new char[block];
    memset(p, 1, block);
    made.push_back(p);
  }
  KeepEveryOther(made, [](void* p) { delete[] static_cast<char*>(p); });
}

}  // namespace standin

namespace {

int Fail(const char* what, int error) {
  if (error == ENOTSUP) {
    fprintf(stderr, "heap: the heap profile is off (start quenda with QUENDA_HEAP_PROFILE=FILE)\n");
  } else {
    fprintf(stderr, "heap: %s: %s\n", what, strerror(error));
  }
  return 1;
}

// "name[module +0xoffset]" of a return address, demangled, the module by
// its file name.
std::string DescribeFrame(uint32_t number, uintptr_t pc) {
  QndCodeAddressDetails details;
  QndDescribeCodeAddress(reinterpret_cast<void*>(pc), &details);
  std::string name = details.symbolName;
  int status = 0;
  if (char* demangled = abi::__cxa_demangle(details.symbolName, nullptr, nullptr, &status)) {
    name = demangled;
    free(demangled);
  }
  const char* module = strrchr(details.moduleName, '/');
  char line[1024];
  QndFormatCodeAddress(line, sizeof line, number, reinterpret_cast<void*>(pc), name.c_str(),
                       module != nullptr ? module + 1 : details.moduleName, details.moduleOffset,
                       nullptr, 0);
  return line;
}

std::string MiB(double bytes) {
  char text[32];
  snprintf(text, sizeof text, "%.1f MiB", bytes / (1 << 20));
  return text;
}

// The ten stacks holding the most, each with its first frames below the
// allocation functions of the C++ library.
int PrintTopSites() {
  const char* directory = getenv("TMPDIR");
  std::string path = std::string(directory != nullptr && *directory ? directory : "/tmp") +
                     "/standin-heap-XXXXXX";
  int fd = mkstemp(&path[0]);
  if (fd < 0) return Fail(path.c_str(), errno);
  close(fd);
  int error = qnd_write_heap_profile(path.c_str());
  quenda::HeapProfileText profile;
  bool read = error == 0 && quenda::ReadHeapProfile(path, &profile);
  unlink(path.c_str());
  if (error != 0) return Fail(path.c_str(), error);
  if (!read) {
    fprintf(stderr, "heap: the profile could not be read back\n");
    return 1;
  }
  uint64_t rate = profile.rate;
  std::vector<const quenda::HeapProfileStack*> stacks;
  double liveBytes = 0, liveCount = 0;
  for (const quenda::HeapProfileStack& s : profile.stacks) {
    if (s.counts.liveCount == 0) continue;
    stacks.push_back(&s);
    liveBytes += quenda::EstimatedLiveBytes(s.counts, rate);
    liveCount += quenda::EstimatedLiveCount(s.counts, rate);
  }
  std::sort(stacks.begin(), stacks.end(), [rate](const auto* a, const auto* b) {
    return quenda::EstimatedLiveBytes(a->counts, rate) > quenda::EstimatedLiveBytes(b->counts, rate);
  });
  printf("heap: about %s live in %.0f blocks, estimated from %" PRIu64
         " samples (one per %" PRIu64 " bytes allocated)\n",
         MiB(liveBytes).c_str(), liveCount, profile.sums.liveCount, rate);

  constexpr size_t kSites = 10;
  constexpr uint32_t kFrames = 5;
  for (size_t i = 0; i < stacks.size() && i < kSites; i++) {
    const quenda::HeapProfileStack& s = *stacks[i];
    printf("%s in %.0f blocks\n", MiB(quenda::EstimatedLiveBytes(s.counts, rate)).c_str(),
           quenda::EstimatedLiveCount(s.counts, rate));
    uint32_t shown = 0;
    for (uintptr_t pc : s.frames) {
      std::string frame = DescribeFrame(shown + 1, pc);
      if (shown == 0 && frame.find(": operator new") != std::string::npos) continue;
      printf("    %s\n", frame.c_str());
      if (++shown == kFrames) break;
    }
  }
  return 0;
}

// `heap check`: the check writes its own line when a rule is broken.
int CheckHeap() {
  int fault = qnd_check_heap();
  if (fault != 0) {
    fprintf(stderr, "heap: inconsistent (rule %d, named above)\n", fault);
    return 1;
  }
  printf("heap: consistent\n");
  return 0;
}

// `heap map FILE.svg`: the snapshot through a temporary file (the snapshot
// is written with the allocator's locks held, so not into memory of its
// own), then drawn.
int DrawHeapMap(const char* target) {
  const char* directory = getenv("TMPDIR");
  std::string path = std::string(directory != nullptr && *directory ? directory : "/tmp") +
                     "/standin-heap-map-XXXXXX";
  int fd = mkstemp(&path[0]);
  if (fd < 0) return Fail(path.c_str(), errno);
  unlink(path.c_str());
  int error = qnd_write_heap_map(fd);
  std::string text;
  if (error == 0 && lseek(fd, 0, SEEK_SET) == 0) {
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    if (n < 0) error = errno;
  }
  close(fd);
  if (error == ENOTSUP) {
    fprintf(stderr, "heap: no heap map in this build (its allocation family is the sanitizer's)\n");
    return 1;
  }
  if (error != 0) return Fail(path.c_str(), error);
  quenda::HeapMapSnapshot snapshot;
  if (!quenda::ParseHeapMap(text, &snapshot)) {
    fprintf(stderr, "heap: the heap map could not be read back\n");
    return 1;
  }
  FILE* out = fopen(target, "w");
  if (out == nullptr) return Fail(target, errno);
  std::string svg = quenda::HeapMapSvg(snapshot);
  bool written = fwrite(svg.data(), 1, svg.size(), out) == svg.size();
  if (fclose(out) != 0 || !written) return Fail(target, errno);
  printf("heap: map of %zu arena chunks written to %s\n", snapshot.chunks.size(), target);
  return 0;
}

int RunHeap(int argc, char** argv) {
  if (argc == 1) return PrintTopSites();
  if (argc == 2 && strcmp(argv[1], "check") == 0) return CheckHeap();
  if (argc == 3 && strcmp(argv[1], "map") == 0) return DrawHeapMap(argv[2]);
  if (argc == 3 && strcmp(argv[1], "profile") == 0) {
    int error = qnd_write_heap_profile(argv[2]);
    if (error != 0) return Fail(argv[2], error);
    printf("heap: profile written to %s\n", argv[2]);
    return 0;
  }
  if (argc == 5 && strcmp(argv[1], "keep") == 0) {
    size_t bytes = standin::ParseSize(argv[3]);
    size_t block = standin::ParseSize(argv[4]);
    void (*keep)(size_t, size_t) = strcmp(argv[2], "malloc") == 0   ? standin::KeepWithMalloc
                                   : strcmp(argv[2], "calloc") == 0 ? standin::KeepWithCalloc
                                   : strcmp(argv[2], "new") == 0    ? standin::KeepWithNew
                                                                    : nullptr;
    if (keep != nullptr && bytes != 0 && block != 0) {
      keep(bytes, block);
      return 0;
    }
  }
  fprintf(stderr,
          "usage: heap | heap profile FILE | heap keep malloc|calloc|new BYTES BLOCK | heap check | "
          "heap map FILE.svg\n");
  return 2;
}

}  // namespace

STANDIN_SHELL_COMMAND(heap,
                      "heap [profile FILE | keep malloc|calloc|new BYTES BLOCK | check | map FILE.svg]  -- the "
                      "heap profile's largest sites, the profile written to FILE, blocks kept for it, the "
                      "heap's consistency check, or a picture of its layout",
                      RunHeap);
