// The application data record handed to the engine: the built-in record,
// whose texts are fixed when the executable is built, and the launcher's
// owning copy, whose strings come from the engine's allocator and whose file
// fields hold counted references.
#pragma once

#include "engine_loading/EngineInterface.h"

namespace quenda {

// Read-only; only copies of it reach the engine.
extern const AppData kBuiltInAppData;

// A copy of `text` in memory from EngineAlloc, or null when that fails.
char* DupEngineString(const char* text);

// Owns everything its record points to: each string is a private duplicate
// released with EngineFree, each file field one counted reference. Words that
// the source's size does not cover stay zero.
class OwnedAppData {
 public:
  explicit OwnedAppData(const AppData& source);
  ~OwnedAppData();
  OwnedAppData(const OwnedAppData&) = delete;
  OwnedAppData& operator=(const OwnedAppData&) = delete;

  const AppData& get() const { return mData; }

  // Releases the current object and keeps a new reference to `directory`.
  void SetAppDirectory(EngineFile* directory);
  // Takes over the caller's reference: no reference is added.
  void AdoptEngineDirectory(EngineFile* directory) { mData.engineDirectory = directory; }

 private:
  static void SetString(const char*& field, const char* text);
  static void ReleaseFile(EngineFile*& field);

  AppData mData;
};

}  // namespace quenda
