// Forwarding functions over the frozen function table: one slot each, read at
// every call, with a fixed fallback when the engine left the slot empty.
#include "engine_loading/FrozenFunctions.h"

namespace quenda {

FrozenFunctions gFrozenFunctions;

namespace {

// The cast is unchecked: the caller pairs the slot index with its function type, and a wrong pair
// would still compile and then call with the wrong signature.
template <typename Function>
Function Slot(FrozenSlot slot) {
  return reinterpret_cast<Function>(gFrozenFunctions.slot[slot]);
}

}  // namespace

// With an empty slot `out` is left as it was, so callers must look at the result before using it.
Result NewFileFromNativePath(const StringContainer* narrowPath, bool followLinks, EngineFile** out) {
  auto function = Slot<NewFileFromNativePathFn>(kSlotNewFileFromNativePath);
  return function ? function(narrowPath, followLinks, out) : RESULT_NOT_INITIALIZED;
}

void FinishWideStringContainer(StringContainer* container) {
  if (auto function = Slot<FinishStringContainerFn>(kSlotFinishWideStringContainer)) function(container);
}

void FinishNarrowStringContainer(StringContainer* container) {
  if (auto function = Slot<FinishStringContainerFn>(kSlotFinishNarrowStringContainer)) function(container);
}

// A null return can also mean that the slot is empty, not just that the engine had no memory to
// give.
void* EngineAlloc(uint32_t size) {
  auto function = Slot<EngineAllocFn>(kSlotEngineAlloc);
  return function ? function(size) : nullptr;
}

// With an empty slot the memory is simply not released.
void EngineFree(void* memory) {
  if (auto function = Slot<EngineFreeFn>(kSlotEngineFree)) function(memory);
}

// The container is not touched when the slot is empty; a caller that ignores the result would go
// on with whatever it held before.
Result InitWideStringContainer(StringContainer* container, const char16_t* data, uint32_t length,
                               uint32_t flags) {
  auto function = Slot<InitWideStringContainerFn>(kSlotInitWideStringContainer);
  return function ? function(container, data, length, flags) : RESULT_NOT_INITIALIZED;
}

Result InitNarrowStringContainer(StringContainer* container, const char* data, uint32_t length,
                                 uint32_t flags) {
  auto function = Slot<InitNarrowStringContainerFn>(kSlotInitNarrowStringContainer);
  return function ? function(container, data, length, flags) : RESULT_NOT_INITIALIZED;
}

// Does nothing on an empty slot, so it may be called before the table is filled.
void NotifyEngineLoaded() {
  if (auto function = Slot<NotifyFn>(kSlotNotifyEngineLoaded)) function();
}

void NotifyLauncherExit() {
  if (auto function = Slot<NotifyFn>(kSlotNotifyLauncherExit)) function();
}

}  // namespace quenda
