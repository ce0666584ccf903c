// Loading the engine: the libraries named in "dependentlibs.list" beside the
// engine library are read ahead and opened in list order, the engine's getter
// is looked up in the library loaded last and fills the frozen function table,
// and the twelve named entry points are resolved from that same library.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "engine_loading/EngineInterface.h"

namespace quenda {

// Switches the read-ahead hint on for every library loaded afterwards.
void EnableReadAhead();

// Loads the engine whose library is `enginePath` (null: the bare name
// "libbrel.so") and fills gFrozenFunctions. "G_SLICE" is "always-malloc"
// while the libraries load unless it was already set. RESULT_OK, the getter's
// failure code, or RESULT_ENGINE_UNAVAILABLE.
Result StartEngine(const char* enginePath);

// Reads the list beside `enginePath` ("dependentlibs.list", or
// "dependentlibs.list.gtest" when "QND_RUN_GTEST" is set), opens every listed
// library, and returns "VK_GetFrozenFunctions" of the last one, or null with
// every library unloaded again.
GetFrozenFunctionsFn PellixGlueLoad(const char* enginePath);

// The dynamic loader's handle of the library loaded last; null if none.
void* LastLoadedLibrary();

// Asks the kernel to read ahead the part of a 32-bit ELF file that the loader
// maps. Any problem only skips the hint.
void ReadAheadLibrary(const char* path);

// The end of the furthest loadable segment described by the ELF header at the
// start of `bytes` (the first `count` bytes of a file, at most 4096); 0 when
// the bytes are not a 32-bit ELF header whose program headers lie inside them.
uint32_t ReadAheadExtent(const unsigned char* bytes, size_t count);

}  // namespace quenda
