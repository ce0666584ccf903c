// The engine's named entry points: looked up once, right after the engine's
// libraries are loaded, in the library loaded last, and kept in process-wide
// function pointers through which the launcher calls them.
#pragma once

#include "engine_loading/EngineInterface.h"

namespace quenda {

// One entry of an entry-point table: a symbol name and the function pointer
// variable that receives its address. A table ends with {null, null}.
struct EntryPoint {
  const char* name;
  void** slot;
};

// The twelve entry points, in lookup order.
extern const EntryPoint EntryPointTable[];

// Stores each name's address (null if missing) into its slot;
// RESULT_ENTRY_POINT_MISSING if any name was missing, RESULT_OK otherwise.
Result ResolveEntryPoints(const EntryPoint* table);

// The entry points the launcher calls; null until resolved.
namespace engine {
extern GetFileFromPathFn TOV_GetFileFromPath;
extern CreateAppDataFn TOV_CreateAppData;
extern FreeAppDataFn TOV_FreeAppData;
extern StartupTimelineRecordFn TOV_StartupTimelineRecord;
extern MainFn TOV_main;
extern PlxShellMainFn TOV_PlxShellMain;
}  // namespace engine

}  // namespace quenda
