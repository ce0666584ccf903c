// The stand-in engine's inner parts shared between its files: test hooks and
// the call log, string containers, and its reference-counted file objects.
#pragma once

#include <stdint.h>

#include <string>

#include "engine_loading/EngineInterface.h"

namespace standin {

using quenda::EngineFile;
using quenda::Result;
using quenda::StringContainer;

// ---- Test hooks (see README.md) ----

// Whether "STANDIN_FAIL" names `operation` (comma-separated list).
bool HookFails(const char* operation);
// Whether "STANDIN_EMPTY_SLOTS" names frozen slot `slot` (comma-separated).
bool HookLeavesSlotEmpty(uint32_t slot);
// Appends one line to the file named by "STANDIN_LOG", if set.
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The command line as one text: each argument in single quotes.
std::string QuotedArguments(int argc, char** argv);

// What the engine saw of the launcher's start-up, for TOV_main's report.
struct StartupSeen {
  char sliceAtLoad[64];  // "G_SLICE" while the library loaded
  uint32_t tableVersion, tableSize, slotsFilled;
  bool toldLoaded;  // NotifyEngineLoaded arrived
};
StartupSeen& Seen();

// ---- String containers ----

Result InitNarrowStringContainer(StringContainer* container, const char* data, uint32_t length,
                                 uint32_t flags);
Result InitWideStringContainer(StringContainer* container, const char16_t* data, uint32_t length,
                               uint32_t flags);
void FinishStringContainer(StringContainer* container);
// The container's text as UTF-8; empty for a container never initialised.
std::string ContainerText(const StringContainer* container);

// ---- File objects ----

// An engine file: one path, a reference count starting at 1. Its memory is
// kept after the last release, marked dead, so that a release too many is
// reported on standard error instead of corrupting the heap. Every object
// made stays on one list for the process's life, so that a leak checker at
// exit finds them kept, not lost.
class File final : public EngineFile {
 public:
  static File* Create(std::string path);
  static uint32_t LiveCount();

  const std::string& path() const { return mPath; }

  Result EngineOperation0(const void* id, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;
  Result AppendComponent(const StringContainer* wideComponent) override;
  Result EngineOperation4() override;
  Result CloneFile(EngineFile** out) override;
  Result EngineOperation6() override;
  Result GetParentDirectory(EngineFile** out) override;

 private:
  explicit File(std::string path) : mPath(std::move(path)) {}
  bool CheckAlive(const char* operation) const;

  std::string mPath;
  uint32_t mReferences = 1;  // 0 once released for the last time
  File* mMadeBefore = nullptr;  // the list of every object made, newest first
};

// The path of an engine file made by this engine, or "(null)".
std::string PathOf(const EngineFile* file);

Result NewFileFromNativePath(const StringContainer* narrowPath, bool followLinks, EngineFile** out);

}  // namespace standin
