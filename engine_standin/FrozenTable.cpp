// The engine's getter: fills the frozen function table with the services the
// launcher calls, and the engine's own allocator and notifications. Loading
// and unloading of the library are logged, with "G_SLICE" as seen at load.
#include <stdio.h>
#include <stdlib.h>

#include "engine_standin/Standin.h"

namespace standin {
namespace {

// Memory from here is malloc memory and goes back through EngineFree; null means the allocation
// failed.
void* EngineAlloc(uint32_t size) { return malloc(size); }
void EngineFree(void* memory) { free(memory); }

void NotifyEngineLoaded() {
  Log("NotifyEngineLoaded");
  Seen().toldLoaded = true;
}

// A count above zero here means that some file objects still hold references.
void NotifyLauncherExit() { Log("NotifyLauncherExit live-files=%u", File::LiveCount()); }

// Runs while the library is being loaded, before a caller can look up VK_GetFrozenFunctions, so it
// records the environment of that moment; TOV_main reads the variable again later.
__attribute__((constructor)) void OnLoad() {
  const char* slice = getenv("G_SLICE");
  Log("load libbrel G_SLICE=%s", slice ? slice : "(unset)");
  // Keeps a copy, cut to 63 characters and a terminator, so later changes to the environment do
  // not alter it.
  snprintf(Seen().sliceAtLoad, sizeof Seen().sliceAtLoad, "%s", slice ? slice : "(unset)");
}

__attribute__((destructor)) void OnUnload() { Log("unload libbrel"); }

}  // namespace

// The object is a local static so that OnLoad can use it whatever the order of static
// initialisation. Static storage starts zeroed, so the counter and the flag need no set-up.
StartupSeen& Seen() {
  static StartupSeen seen;
  return seen;
}

}  // namespace standin

extern "C" __attribute__((visibility("default"))) quenda::Result VK_GetFrozenFunctions(
    quenda::FrozenFunctions* table, const char* path) {
  using namespace standin;
  Log("VK_GetFrozenFunctions version=%u size=%u path=%s", table->version, table->size,
      path ? path : "(null)");
  // Recorded before the checks below, so the values of a refused table are kept too.
  Seen().tableVersion = table->version;
  Seen().tableSize = table->size;
  if (HookFails("getter")) return quenda::RESULT_FAILURE;
  // Both must match exactly before any slot is written, since the slot positions and the table's
  // extent depend on them.
  if (table->version != quenda::kFrozenFunctionsVersion || table->size != sizeof *table) {
    return quenda::RESULT_FAILURE;
  }
  // Both finish slots share one function because narrow and wide containers are stored in the same
  // form, a UTF-8 copy.
  struct {
    uint32_t slot;
    void* function;
  } const provided[] = {
      {quenda::kSlotNewFileFromNativePath, reinterpret_cast<void*>(&NewFileFromNativePath)},
      {quenda::kSlotFinishWideStringContainer, reinterpret_cast<void*>(&FinishStringContainer)},
      {quenda::kSlotFinishNarrowStringContainer, reinterpret_cast<void*>(&FinishStringContainer)},
      {quenda::kSlotEngineAlloc, reinterpret_cast<void*>(&EngineAlloc)},
      {quenda::kSlotEngineFree, reinterpret_cast<void*>(&EngineFree)},
      {quenda::kSlotInitWideStringContainer, reinterpret_cast<void*>(&InitWideStringContainer)},
      {quenda::kSlotInitNarrowStringContainer, reinterpret_cast<void*>(&InitNarrowStringContainer)},
      {quenda::kSlotNotifyEngineLoaded, reinterpret_cast<void*>(&NotifyEngineLoaded)},
      {quenda::kSlotNotifyLauncherExit, reinterpret_cast<void*>(&NotifyLauncherExit)},
  };
  for (const auto& entry : provided) {
    // A skipped slot keeps whatever the caller had in it and is not counted: with one of the nine
    // named in the hook's list, slotsFilled grows by 8.
    if (HookLeavesSlotEmpty(entry.slot)) continue;
    table->slot[entry.slot] = entry.function;
    Seen().slotsFilled++;
  }
  return quenda::RESULT_OK;
}
