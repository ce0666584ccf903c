// Loading the engine's libraries from the list beside it, in list order, and
// filling the frozen function table from the getter of the last one.
#include "engine_loading/EngineLoader.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include "engine_loading/DependentList.h"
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
constexpr char kGetterName[] = "VK_GetFrozenFunctions";

// Closes every loaded library, the newest first.
void UnloadLibraries() {
  while (LoadedLibrary* library = sLoadedLibraries) {
    sLoadedLibraries = library->next;
    dlclose(library->handle);
    delete library;
  }
}

// Reads one listed library ahead and opens it, its symbols serving the
// libraries loaded after it. A library that fails to open is reported and
// unloads everything loaded so far.
bool LoadListedLibrary(const char* libraryPath, void*) {
  if (sReadAheadEnabled) ReadAheadLibrary(libraryPath);
  void* handle = dlopen(libraryPath, RTLD_LAZY | RTLD_GLOBAL);
  if (handle == nullptr) {
    PrintError("PellixGlueLoad error for file %s:\n%s\n", libraryPath, dlerror());
    UnloadLibraries();
    return false;
  }
  sLoadedLibraries = new LoadedLibrary{handle, sLoadedLibraries};
  return true;
}

}  // namespace

void EnableReadAhead() { sReadAheadEnabled = true; }

void* LastLoadedLibrary() { return sLoadedLibraries ? sLoadedLibraries->handle : nullptr; }

GetFrozenFunctionsFn PellixGlueLoad(const char* enginePath) {
  char listPath[kPathBufferSize];
  if (!ComposeListPath(enginePath, getenv("QND_RUN_GTEST") != nullptr, listPath)) return nullptr;
  FILE* list = fopen(listPath, "re");
  if (list == nullptr) return nullptr;

  // A name too long for a path ends the loading; what was loaded stays,
  // since start-up fails and the process ends anyway. A library that fails
  // to open has unloaded everything already.
  const bool listRead = ForEachListedLibrary(list, enginePath, LoadListedLibrary, nullptr);
  fclose(list);
  if (!listRead) return nullptr;

  GetFrozenFunctionsFn getter = nullptr;
  if (sLoadedLibraries != nullptr) {
    getter = reinterpret_cast<GetFrozenFunctionsFn>(dlsym(sLoadedLibraries->handle, kGetterName));
    if (getter == nullptr) UnloadLibraries();
  }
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
