// Reading a heap profile back (the text qnd_write_heap_profile writes): its
// rate and sums, one record per call stack, the memory map, and the
// estimates of what the samples stand for. For the engine's `heap` command
// and the tests; the process's own writer never reads.
#pragma once

#include <inttypes.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quenda {

// Sampled allocations: still live, and all of them, released or not.
struct HeapProfileCounts {
  uint64_t liveCount = 0;
  uint64_t liveBytes = 0;
  uint64_t totalCount = 0;
  uint64_t totalBytes = 0;

  HeapProfileCounts& operator+=(const HeapProfileCounts& other) {
    liveCount += other.liveCount;
    liveBytes += other.liveBytes;
    totalCount += other.totalCount;
    totalBytes += other.totalBytes;
    return *this;
  }
};

struct HeapProfileStack {
  HeapProfileCounts counts;
  std::vector<uintptr_t> frames;  // return addresses, innermost first
};

struct HeapProfileText {
  uint64_t rate = 0;  // mean bytes between samples
  HeapProfileCounts sums;
  std::vector<HeapProfileStack> stacks;
  std::string mappedLibraries;  // the lines after "MAPPED_LIBRARIES:"
};

// "LIVE: LIVE_BYTES [TOTAL: TOTAL_BYTES]" at the start of text; the
// characters read, or 0.
inline int ParseHeapProfileCounts(const char* text, HeapProfileCounts* counts) {
  int used = 0;
  if (sscanf(text, " %" SCNu64 ": %" SCNu64 " [ %" SCNu64 ": %" SCNu64 "]%n", &counts->liveCount,
             &counts->liveBytes, &counts->totalCount, &counts->totalBytes, &used) != 4) {
    return 0;
  }
  return used;
}

// False if `text` is not a heap profile.
inline bool ParseHeapProfile(const std::string& text, HeapProfileText* out) {
  *out = HeapProfileText();
  std::istringstream in(text);
  std::string line;
  const char kHeader[] = "heap profile: ";
  if (!std::getline(in, line) || line.compare(0, sizeof kHeader - 1, kHeader) != 0) return false;
  int used = ParseHeapProfileCounts(line.c_str() + sizeof kHeader - 1, &out->sums);
  size_t at = line.find(" @ heap_v2/");
  if (used == 0 || at == std::string::npos) return false;
  out->rate = strtoull(line.c_str() + at + 11, nullptr, 10);
  if (out->rate == 0) return false;

  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line == "MAPPED_LIBRARIES:") {
      std::ostringstream rest;
      rest << in.rdbuf();
      out->mappedLibraries = rest.str();
      return true;
    }
    HeapProfileStack stack;
    used = ParseHeapProfileCounts(line.c_str(), &stack.counts);
    if (used == 0 || line.compare(size_t(used), 2, " @") != 0) return false;
    std::istringstream frames(line.substr(size_t(used) + 2));
    std::string word;
    while (frames >> word) stack.frames.push_back(uintptr_t(strtoull(word.c_str(), nullptr, 16)));
    out->stacks.push_back(std::move(stack));
  }
  return false;  // no memory map
}

// How many allocations each of `count` samples of `bytes` bytes in all
// stands for: an allocation of s bytes is sampled with probability
// 1 - exp(-s / rate), taken at the samples' mean size.
inline double HeapProfileScale(uint64_t count, uint64_t bytes, uint64_t rate) {
  if (count == 0) return 0;
  double mean = double(bytes) / double(count);
  return 1 / (1 - exp(-mean / double(rate)));
}

// Estimated live bytes and allocations of a stack.
inline double EstimatedLiveBytes(const HeapProfileCounts& c, uint64_t rate) {
  return double(c.liveBytes) * HeapProfileScale(c.liveCount, c.liveBytes, rate);
}
inline double EstimatedLiveCount(const HeapProfileCounts& c, uint64_t rate) {
  return double(c.liveCount) * HeapProfileScale(c.liveCount, c.liveBytes, rate);
}
inline double EstimatedTotalBytes(const HeapProfileCounts& c, uint64_t rate) {
  return double(c.totalBytes) * HeapProfileScale(c.totalCount, c.totalBytes, rate);
}

// Reads and parses the profile in the file at path; false if the file
// cannot be read or does not hold a profile.
inline bool ReadHeapProfile(const std::string& path, HeapProfileText* out) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return ParseHeapProfile(text.str(), out);
}

}  // namespace quenda
