// A holder for one engine file reference: starts empty, gives up its old
// reference before it is used as an out-parameter, and releases on scope exit.
#pragma once

#include "engine_loading/EngineInterface.h"

namespace quenda {

class EngineFileHolder {
 public:
  EngineFileHolder() = default;
  EngineFileHolder(const EngineFileHolder&) = delete;
  EngineFileHolder& operator=(const EngineFileHolder&) = delete;
  ~EngineFileHolder() { Reset(); }

  EngineFile* get() const { return mFile; }
  EngineFile* operator->() const { return mFile; }
  explicit operator bool() const { return mFile != nullptr; }

  // For an out-parameter: the reference held so far is released first.
  EngineFile** Out() {
    Reset();
    return &mFile;
  }

  void Reset() {
    if (mFile != nullptr) mFile->Release();
    mFile = nullptr;
  }

 private:
  EngineFile* mFile = nullptr;  // one counted reference, or null
};

}  // namespace quenda
