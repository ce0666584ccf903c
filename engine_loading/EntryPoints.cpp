// The entry-point table and its resolution against the library loaded last.
#include "engine_loading/EntryPoints.h"

#include <dlfcn.h>
#include <stdio.h>

#include "engine_loading/EngineLoader.h"

namespace quenda {

namespace engine {
// The six pointers in this namespace have external linkage because the launcher calls through
// them. Having static storage, they are null until ResolveEntryPoints writes them through the
// table below.
GetFileFromPathFn TOV_GetFileFromPath;
CreateAppDataFn TOV_CreateAppData;
FreeAppDataFn TOV_FreeAppData;
StartupTimelineRecordFn TOV_StartupTimelineRecord;
MainFn TOV_main;
PlxShellMainFn TOV_PlxShellMain;
}  // namespace engine

namespace {
// Resolved and kept, never called: their signatures are the engine's.
UncalledEntryPointFn sTelemetryAccumulate;
UncalledEntryPointFn sStopLateWriteChecks;
UncalledEntryPointFn sGetProcessType;
UncalledEntryPointFn sSetProcessType;
UncalledEntryPointFn sInitChildProcess;
UncalledEntryPointFn sEnableSameExecutableForContentProc;

// Gives function pointers of different types one common slot type, so a single table can hold them
// all. This relies on a function pointer having the same size and representation as void*, which
// POSIX requires for dlsym to work.
template <typename Function>
void** SlotOf(Function& variable) {
  return reinterpret_cast<void**>(&variable);
}
}  // namespace

// The last row must stay last, since its null name is what ends the walk in ResolveEntryPoints;
// new names go above it.
const EntryPoint EntryPointTable[] = {
    {"TOV_GetFileFromPath", SlotOf(engine::TOV_GetFileFromPath)},
    {"TOV_CreateAppData", SlotOf(engine::TOV_CreateAppData)},
    {"TOV_FreeAppData", SlotOf(engine::TOV_FreeAppData)},
    {"TOV_TelemetryAccumulate", SlotOf(sTelemetryAccumulate)},
    {"TOV_StartupTimelineRecord", SlotOf(engine::TOV_StartupTimelineRecord)},
    {"TOV_main", SlotOf(engine::TOV_main)},
    {"TOV_StopLateWriteChecks", SlotOf(sStopLateWriteChecks)},
    {"TOV_PlxShellMain", SlotOf(engine::TOV_PlxShellMain)},
    {"TOV_GetProcessType", SlotOf(sGetProcessType)},
    {"TOV_SetProcessType", SlotOf(sSetProcessType)},
    {"TOV_InitChildProcess", SlotOf(sInitChildProcess)},
    {"TOV_EnableSameExecutableForContentProc", SlotOf(sEnableSameExecutableForContentProc)},
    {nullptr, nullptr},
};

Result ResolveEntryPoints(const EntryPoint* table) {
  Result result = RESULT_OK;
  void* library = LastLoadedLibrary();
  for (const EntryPoint* entry = table; entry->name != nullptr; entry++) {
    char name[512];
    snprintf(name, sizeof name, "%s", entry->name);
    // The search covers this library and its own dependencies. A name exported just by an
    // unrelated library earlier in the list is therefore missing here.
    void* address = dlsym(library, name);
    *entry->slot = address;
    // The failure is remembered instead of returned at once, so the names after a missing one
    // still get their addresses.
    if (address == nullptr) result = RESULT_ENTRY_POINT_MISSING;
  }
  return result;
}

}  // namespace quenda
