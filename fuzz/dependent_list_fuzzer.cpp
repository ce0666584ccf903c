// The dependent-library list on arbitrary contents and engine paths: the list
// path and every library path handed on are exactly those the list's rules
// give, in list order, each within its buffer; no skipped line is handed on;
// a path that would not fit ends the reading; a visitor that stops is obeyed.
// The rules are restated here from the file format, line by line as fgets
// delivers them, independently of the reader.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <memory>
#include <string>
#include <vector>

#include "engine_loading/DependentList.h"

namespace {

using quenda::kPathBufferSize;

struct Visits {
  std::vector<std::string> paths;
  size_t stopAfter;  // the visitor returns false on this visit (counted from 1)
};

bool Record(const char* libraryPath, void* context) {
  auto* visits = static_cast<Visits*>(context);
  if (strlen(libraryPath) >= kPathBufferSize) abort();
  visits->paths.push_back(libraryPath);
  return visits->paths.size() != visits->stopAfter;
}

// What the reader must hand on for `contents`, and whether it reaches the end.
bool ExpectedPaths(const std::string& contents, const std::string& directory, size_t stopAfter,
                   std::vector<std::string>& paths) {
  for (size_t at = 0; at < contents.size();) {
    // One fgets piece: up to 4095 bytes, ending after a line feed.
    size_t end = at;
    while (end < contents.size() && end - at < kPathBufferSize - 1) {
      if (contents[end++] == '\n') break;
    }
    std::string piece = contents.substr(at, end - at);
    at = end;
    std::string name = piece.substr(0, piece.find('\0'));
    if (name.empty() || name[0] == '#') continue;
    if (name.back() == '\n') name.pop_back();
    if (directory.size() + name.size() + 1 > kPathBufferSize) return false;
    paths.push_back(directory + name);
    if (paths.size() == stopAfter) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  const bool testList = provider.ConsumeBool();
  const size_t stopAfter = provider.ConsumeIntegralInRange<size_t>(0, 8);
  // A run of filler before the fuzzer's own text brings the engine path near
  // the buffer's size without needing inputs that long.
  std::string enginePath(provider.ConsumeIntegralInRange<size_t>(0, kPathBufferSize + 64), 'd');
  enginePath += provider.ConsumeRandomLengthString(kPathBufferSize + 64);
  enginePath.resize(strlen(enginePath.c_str()));  // as a C string sees it
  const std::string contents = provider.ConsumeRemainingBytesAsString();

  const size_t slash = enginePath.rfind('/');
  const std::string directory = slash == std::string::npos ? "" : enginePath.substr(0, slash + 1);

  // The list path, into a buffer of exactly the size the reader is given.
  auto listPath = std::make_unique<char[]>(kPathBufferSize);
  const bool listFits = quenda::ComposeListPath(
      enginePath.c_str(), testList, *reinterpret_cast<char(*)[kPathBufferSize]>(listPath.get()));
  const std::string expectedList = directory + "dependentlibs.list" + (testList ? ".gtest" : "");
  if (listFits != (expectedList.size() < kPathBufferSize)) abort();
  if (listFits && expectedList != listPath.get()) abort();

  if (contents.empty()) return 0;  // fmemopen wants at least one byte
  FILE* list = fmemopen(const_cast<char*>(contents.data()), contents.size(), "r");
  if (list == nullptr) abort();
  Visits visits{{}, stopAfter};
  const bool reachedEnd = quenda::ForEachListedLibrary(list, enginePath.c_str(), Record, &visits);
  fclose(list);

  std::vector<std::string> expected;
  if (reachedEnd != ExpectedPaths(contents, directory, stopAfter, expected)) abort();
  if (visits.paths != expected) abort();
  return 0;
}
