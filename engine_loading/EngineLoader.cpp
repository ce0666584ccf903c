// Loading the engine's libraries from the list beside it, in list order, and
// filling the frozen function table from the getter of the last one.
#include "engine_loading/EngineLoader.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>


#include "engine_loading/FrozenFunctions.h"
#include "engine_loading/Output.h"

namespace quenda {
namespace {

// One loaded library. The list runs from the library loaded last (the head)
// to the first; on success it and its libraries stay for the life of the
// process.
struct LoadedLibrary {
  void* handle;
  LoadedLibrary* next;
};

LoadedLibrary* sLoadedLibraries = nullptr;
bool sReadAheadEnabled = false;

constexpr char kEngineLibraryName[] = "libbrel.so";
constexpr char kListFileName[] = "dependentlibs.list";
constexpr char kTestListSuffix[] = ".gtest";
constexpr char kGetterName[] = "VK_GetFrozenFunctions";

// Closes every loaded library, the newest first.
void UnloadLibraries() {
  while (LoadedLibrary* library = sLoadedLibraries) {
    sLoadedLibraries = library->next;
    dlclose(library->handle);
    delete library;
  }
}

// Whether a line as read from the list names no library: empty as read, or a
// comment.
bool IsSkippedLine(const char* line) { return line[0] == '\0' || line[0] == '#'; }

}  // namespace

void EnableReadAhead() { sReadAheadEnabled = true; }

void* LastLoadedLibrary() { return sLoadedLibraries ? sLoadedLibraries->handle : nullptr; }

GetFrozenFunctionsFn PellixGlueLoad(const char* enginePath) {
  // Library paths are the engine's directory, a slash and the line; without a
  // directory the lines go to the loader as they stand.
  const char* slash = strrchr(enginePath, '/');
  size_t prefixLength = slash ? size_t(slash - enginePath) + 1 : 0;

  char listPath[kPathBufferSize];
  int listPathLength = snprintf(listPath, sizeof listPath, "%.*s%s%s", int(prefixLength), enginePath,
                                kListFileName, getenv("QND_RUN_GTEST") ? kTestListSuffix : "");
  if (listPathLength < 0 || size_t(listPathLength) >= sizeof listPath) return nullptr;

  FILE* list = fopen(listPath, "re");
  if (list == nullptr) return nullptr;

  char line[kPathBufferSize];
  char libraryPath[kPathBufferSize];
  while (fgets(line, sizeof line, list) != nullptr) {
    if (IsSkippedLine(line)) continue;
    size_t lineLength = strlen(line);
    if (line[lineLength - 1] == '\n') line[--lineLength] = '\0';
    // A name too long for a path ends the loading; what was loaded stays,
    // since start-up fails and the process ends anyway.
    if (prefixLength + lineLength + 1 > sizeof libraryPath) {
      fclose(list);
      return nullptr;
    }
    memcpy(libraryPath, enginePath, prefixLength);
    memcpy(libraryPath + prefixLength, line, lineLength + 1);

    if (sReadAheadEnabled) ReadAheadLibrary(libraryPath);
    void* handle = dlopen(libraryPath, RTLD_LAZY | RTLD_GLOBAL);
    if (handle == nullptr) {
      PrintError("PellixGlueLoad error for file %s:\n%s\n", libraryPath, dlerror());
      UnloadLibraries();
      fclose(list);
      return nullptr;
    }
    sLoadedLibraries = new LoadedLibrary{handle, sLoadedLibraries};
  }

  GetFrozenFunctionsFn getter = nullptr;
  if (sLoadedLibraries != nullptr) {
    getter = reinterpret_cast<GetFrozenFunctionsFn>(dlsym(sLoadedLibraries->handle, kGetterName));
    if (getter == nullptr) UnloadLibraries();
  }
  fclose(list);
  return getter;
}

Result StartEngine(const char* enginePath) {
  // GLib's slice allocator is to use plain malloc while the libraries load
  // and initialise, unless the user chose otherwise.
  bool setSlice = getenv("G_SLICE") == nullptr;
  if (setSlice) setenv("G_SLICE", "always-malloc", 1);

  gFrozenFunctions.version = kFrozenFunctionsVersion;
  gFrozenFunctions.size = sizeof(FrozenFunctions);

  Result result = RESULT_ENGINE_UNAVAILABLE;
  if (GetFrozenFunctionsFn getter = PellixGlueLoad(enginePath ? enginePath : kEngineLibraryName)) {
    result = getter(&gFrozenFunctions, nullptr);
    if (Failed(result)) {
      UnloadLibraries();
    } else {
      result = RESULT_OK;
    }
  }

  if (setSlice) unsetenv("G_SLICE");
  return result;
}

}  // namespace quenda
