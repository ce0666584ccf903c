// The engine's file objects: a path each, with real reference counting.
#include <stdio.h>
#include <stdlib.h>

#include "engine_standin/Standin.h"

namespace standin {
namespace {
// Creation, cloning, parent lookup and native-path conversion all end in File::Create, which hands
// the caller an object already holding one reference. Interface operations that use an object's
// path or count ask CheckAlive first and leave a dead object unchanged. The two variables below
// are updated without locking, so calls must not overlap across threads.
uint32_t sLiveFiles = 0;  // objects with at least one reference
File* sNewestFile = nullptr;
}

File* File::Create(std::string path) {
  sLiveFiles++;
  File* file = new File(std::move(path));
  file->mMadeBefore = sNewestFile;
  sNewestFile = file;
  return file;
}

uint32_t File::LiveCount() { return sLiveFiles; }

bool File::CheckAlive(const char* operation) const {
  if (mReferences > 0) return true;
  fprintf(stderr, "standin: %s on file object '%s' after its last release\n", operation, mPath.c_str());
  Log("ERROR %s after last release: %s", operation, mPath.c_str());
  return false;
}

Result File::EngineOperation0(const void*, void** out) {
  if (out != nullptr) *out = nullptr;
  return quenda::RESULT_FAILURE;
}

uint32_t File::AddRef() {
  if (!CheckAlive("AddRef")) return 0;
  return ++mReferences;
}

// A result of 0 means the last reference went or the object was already dead. The early return
// keeps the unsigned count from wrapping and sLiveFiles from dropping twice.
uint32_t File::Release() {
  if (!CheckAlive("Release")) return 0;
  if (--mReferences == 0) sLiveFiles--;
  return mReferences;
}

Result File::AppendComponent(const StringContainer* wideComponent) {
  if (!CheckAlive("AppendComponent")) return quenda::RESULT_FAILURE;
  std::string component = ContainerText(wideComponent);
  if (component.empty() || component.find('/') != std::string::npos) return quenda::RESULT_FAILURE;
  // "/" plus "lib" gives "/lib"; "/opt" plus "lib" gives "/opt/lib".
  if (mPath.empty() || mPath.back() != '/') mPath += '/';
  mPath += component;
  return quenda::RESULT_OK;
}

Result File::EngineOperation4() { return quenda::RESULT_FAILURE; }
Result File::EngineOperation6() { return quenda::RESULT_FAILURE; }

Result File::CloneFile(EngineFile** out) {
  if (!CheckAlive("CloneFile")) return quenda::RESULT_FAILURE;
  *out = Create(mPath);
  return quenda::RESULT_OK;
}

Result File::GetParentDirectory(EngineFile** out) {
  if (!CheckAlive("GetParentDirectory")) return quenda::RESULT_FAILURE;
  // "/opt/app" has its last slash at 4 and yields "/opt"; "/app" has it at 0, where substr would
  // yield an empty path, hence the "/" case below.
  size_t slash = mPath.rfind('/');
  if (HookFails("GetParentDirectory") || slash == std::string::npos || mPath == "/") {
    return quenda::RESULT_FAILURE;
  }
  *out = Create(slash == 0 ? "/" : mPath.substr(0, slash));
  return quenda::RESULT_OK;
}

// The cast is unchecked, so a non-null file must come from File::Create.
std::string PathOf(const EngineFile* file) {
  return file ? static_cast<const File*>(file)->path() : std::string("(null)");
}

Result NewFileFromNativePath(const StringContainer* narrowPath, bool followLinks, EngineFile** out) {
  std::string path = ContainerText(narrowPath);
  Log("NewFileFromNativePath %s followLinks=%d", path.c_str(), followLinks);
  if (HookFails(followLinks ? "NewFileFollowingLinks" : "NewFileNotFollowingLinks") || path.empty()) {
    return quenda::RESULT_FAILURE;
  }
  if (followLinks) {
    // realpath fails for a path that does not exist; the given text is then kept and the call
    // still succeeds.
    if (char* resolved = realpath(path.c_str(), nullptr)) {
      path = resolved;
      free(resolved);
    }
  }
  *out = File::Create(path);
  return quenda::RESULT_OK;
}

}  // namespace standin
