// Locating the executable: its real path from argv[0] or through PATH, and
// engine file objects for paths.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "engine_loading/FrozenFunctions.h"
#include "launcher/Launcher.h"

namespace quenda {
namespace {

// realpath of `candidate` into `buffer`, and the result exists. Only
// existence counts: the file need not be executable, nor regular.
bool ResolvesToExistingFile(const char* candidate, char* buffer) {
  struct stat status;
  return realpath(candidate, buffer) != nullptr && stat(buffer, &status) == 0;
}

}  // namespace

Result FindExecutablePath(const char* argv0, char* buffer) {
  if (strchr(argv0, '/') != nullptr && ResolvesToExistingFile(argv0, buffer)) return RESULT_OK;

  const char* searchPath = getenv("PATH");
  if (searchPath == nullptr) return RESULT_FAILURE;
  char* entries = strdup(searchPath);
  if (entries == nullptr) return RESULT_OUT_OF_MEMORY;

  // Empty entries (leading, trailing or doubled colons) are skipped; they
  // never stand for the current directory. A candidate too long for the
  // buffer names nothing that could be resolved and is skipped.
  char* position = nullptr;
  for (char* entry = strtok_r(entries, ":", &position); entry != nullptr;
       entry = strtok_r(nullptr, ":", &position)) {
    char candidate[kPathBufferSize];
    int length = snprintf(candidate, sizeof candidate, "%s/%s", entry, argv0);
    if (length < 0 || size_t(length) >= sizeof candidate) continue;
    if (ResolvesToExistingFile(candidate, buffer)) {
      free(entries);
      return RESULT_OK;
    }
  }
  free(entries);
  return RESULT_FAILURE;
}

Result NewEngineFile(const char* path, bool followLinks, EngineFile** file) {
  StringContainer container;
  InitNarrowStringContainer(&container, path, kLengthUpToTerminator, kContainerFlags);
  Result result = NewFileFromNativePath(&container, followLinks, file);
  FinishNarrowStringContainer(&container);
  return result;
}

Result GetExecutableFile(const char* argv0, EngineFile** file) {
  char path[kPathBufferSize];
  Result result = FindExecutablePath(argv0, path);
  if (Failed(result)) return result;
  return NewEngineFile(path, true, file);
}

}  // namespace quenda
