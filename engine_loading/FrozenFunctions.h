// The process-wide frozen function table and the forwarding functions through
// which the launcher reaches the engine's basic services without linking
// against it. Each forwarding function reads its slot at every call; when the
// slot is empty it returns its fallback without calling: RESULT_NOT_INITIALIZED
// for result codes, null for EngineAlloc, nothing for the others.
#pragma once

#include "engine_loading/EngineInterface.h"

namespace quenda {

// All zero at start; StartEngine writes the header, the engine's getter fills
// the slots. Written once during start-up, only read afterwards.
extern FrozenFunctions gFrozenFunctions;

Result NewFileFromNativePath(const StringContainer* narrowPath, bool followLinks, EngineFile** out);
void FinishWideStringContainer(StringContainer* container);
void FinishNarrowStringContainer(StringContainer* container);
void* EngineAlloc(uint32_t size);
void EngineFree(void* memory);
Result InitWideStringContainer(StringContainer* container, const char16_t* data, uint32_t length,
                               uint32_t flags);
Result InitNarrowStringContainer(StringContainer* container, const char* data, uint32_t length,
                                 uint32_t flags);
void NotifyEngineLoaded();
void NotifyLauncherExit();

}  // namespace quenda
