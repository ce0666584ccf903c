// Bringing the engine into the process: the engine library beside the real
// executable, its libraries, its entry points, and an engine file object for
// its directory.
#include <string.h>
#include <unistd.h>

#include "engine_loading/EngineLoader.h"
#include "engine_loading/EntryPoints.h"
#include "engine_loading/FrozenFunctions.h"
#include "engine_loading/Output.h"
#include "launcher/Launcher.h"

namespace quenda {
namespace {
constexpr char kEngineLibraryName[] = "libbrel.so";
}

Result InitEngine(const char* argv0, EngineFile** engineDirectory) {
  char path[kPathBufferSize];
  Result result = FindExecutablePath(argv0, path);
  if (Failed(result)) {
    PrintError("Couldn't find the application directory.\n");
    return result;
  }

  char* lastSlash = strrchr(path, '/');
  if (lastSlash == nullptr) return RESULT_FAILURE;
  size_t directoryLength = size_t(lastSlash - path) + 1;  // with the slash
  if (directoryLength + sizeof kEngineLibraryName > sizeof path) return RESULT_FAILURE;
  memcpy(lastSlash + 1, kEngineLibraryName, sizeof kEngineLibraryName);

  if (access(path, R_OK) != 0) {
    PrintError("Could not find the Quenda runtime.\n");
    return RESULT_FAILURE;
  }

  EnableReadAhead();
  result = StartEngine(path);
  if (Failed(result)) {
    PrintError("Couldn't load Pellix.\n");
    return result;
  }

  result = ResolveEntryPoints(EntryPointTable);
  if (Failed(result)) {
    PrintError("Couldn't load TOV functions.\n");
    return result;
  }

  NotifyEngineLoaded();

  if (engineDirectory == nullptr) return result;
  *lastSlash = '\0';
  return NewEngineFile(path, false, engineDirectory);
}

}  // namespace quenda
