// The binary interface between the executable and the engine library: result
// codes, the engine's reference-counted file objects, the application data
// record, the frozen function table and the signatures of the engine's named
// entry points. The stand-in engine is built against this same header, so
// both sides agree on every layout here. All calls are cdecl.
#pragma once

#include <stdint.h>

#include "time/TimeStamp.h"

namespace quenda {

// A result code is a failure when its top bit is set.
using Result = uint32_t;
constexpr Result RESULT_OK = 0;
constexpr Result RESULT_FAILURE = 0x80004005;
constexpr Result RESULT_OUT_OF_MEMORY = 0x8007000E;
constexpr Result RESULT_ENGINE_UNAVAILABLE = 0x80040111;
constexpr Result RESULT_ENTRY_POINT_MISSING = 0x80460003;
constexpr Result RESULT_NOT_INITIALIZED = 0xC1F30001;

constexpr bool Failed(Result result) { return (result & 0x80000000u) != 0; }

// Path buffers of the launcher and the loader: the platform's path limit.
constexpr uint32_t kPathBufferSize = 4096;

// A string container: three words reserved by the caller, read and written
// only by the engine. Initialised once and finished exactly once.
struct StringContainer {
  uint32_t words[3] = {0, 0, 0};
};

// A file object of the engine. The first word of every object points at its
// operation table; with GCC on i386 a class with these virtual functions in
// this order has exactly that layout. Every out-parameter receives a new
// reference; AppendComponent, CloneFile and GetParentDirectory return result
// codes.
class EngineFile {
 public:
  virtual Result EngineOperation0(const void* id, void** out) = 0;  // the engine's own; never called here
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;
  virtual Result AppendComponent(const StringContainer* wideComponent) = 0;
  virtual Result EngineOperation4() = 0;  // the engine's own
  virtual Result CloneFile(EngineFile** out) = 0;
  virtual Result EngineOperation6() = 0;  // the engine's own
  virtual Result GetParentDirectory(EngineFile** out) = 0;

 protected:
  ~EngineFile() = default;  // objects go away through Release only
};

// The application data record: 16 words. `size` tells which words exist:
// word N is present when size > 4 * N. Strings are NUL-terminated, null when
// absent; the two file fields hold counted references.
struct AppData {
  uint32_t size;
  EngineFile* appDirectory;
  const char* vendorName;
  const char* productName;
  const char* aliasName;
  const char* productVersion;
  const char* buildStamp;
  const char* applicationId;
  const char* auxText1;
  uint32_t flags;
  EngineFile* engineDirectory;
  const char* extraVersion1;
  const char* extraVersion2;
  const char* auxText2;
  const char* relativePath;
  const char* auxText3;
};
static_assert(sizeof(AppData) == 64, "AppData is 16 words");

// Handed to the script shell; the launcher fills nothing in it.
struct ShellData {
  uint32_t reserved[4];
};

// The frozen function table: version, size in bytes, then 57 slots that the
// engine's getter fills. An empty (null) slot makes its forwarding function
// return a fallback instead of calling.
constexpr uint32_t kFrozenFunctionsVersion = 1;
constexpr uint32_t kFrozenFunctionSlots = 57;
struct FrozenFunctions {
  uint32_t version;
  uint32_t size;
  void* slot[kFrozenFunctionSlots];
};
static_assert(sizeof(FrozenFunctions) == 236, "FrozenFunctions is 59 words");

// The slots the launcher calls, and their signatures.
enum FrozenSlot : uint32_t {
  kSlotNewFileFromNativePath = 7,
  kSlotFinishWideStringContainer = 13,
  kSlotFinishNarrowStringContainer = 19,
  kSlotEngineAlloc = 28,
  kSlotEngineFree = 30,
  kSlotInitWideStringContainer = 31,
  kSlotInitNarrowStringContainer = 32,
  kSlotNotifyEngineLoaded = 37,
  kSlotNotifyLauncherExit = 38,
};
using NewFileFromNativePathFn = Result (*)(const StringContainer* narrowPath, bool followLinks,
                                           EngineFile** out);
using FinishStringContainerFn = void (*)(StringContainer* container);
using EngineAllocFn = void* (*)(uint32_t size);
using EngineFreeFn = void (*)(void* memory);
using InitWideStringContainerFn = Result (*)(StringContainer* container, const char16_t* data,
                                             uint32_t length, uint32_t flags);
using InitNarrowStringContainerFn = Result (*)(StringContainer* container, const char* data,
                                               uint32_t length, uint32_t flags);
using NotifyFn = void (*)();

// A narrow length of all ones asks for the length up to the terminator.
constexpr uint32_t kLengthUpToTerminator = 0xFFFFFFFF;
// The container flags value the launcher passes; its meaning is the engine's.
constexpr uint32_t kContainerFlags = 2;

// The engine's getter, looked up in the library loaded last.
using GetFrozenFunctionsFn = Result (*)(FrozenFunctions* table, const char* path);

// The named entry points that the launcher calls. The other six names must
// exist in the engine, with signatures of its choosing.
using GetFileFromPathFn = Result (*)(const char* path, EngineFile** out);
using CreateAppDataFn = Result (*)(EngineFile* applicationFile, AppData** out);
using FreeAppDataFn = void (*)(AppData* data);
using StartupTimelineRecordFn = void (*)(int event, TimeStamp when);
using MainFn = int (*)(int argc, char** argv, const AppData* data, uint32_t flags);
using PlxShellMainFn = int (*)(int argc, char** argv, char** envp, ShellData* data);
using UncalledEntryPointFn = void (*)();

// Event number of the launcher's start time in the engine's start-up timeline.
constexpr int kStartupEventLauncherStart = 1;

}  // namespace quenda
