// The built-in application data record and its owning copy.
#include "launcher/AppData.h"

#include <string.h>

#include <initializer_list>

#include "engine_loading/FrozenFunctions.h"

namespace quenda {

// The texts are build settings (see launcher/CMakeLists.txt).
const AppData kBuiltInAppData = {
    sizeof(AppData),
    nullptr,  // appDirectory: the "browser" directory, set on the copy
    QUENDA_VENDOR_NAME,
    QUENDA_PRODUCT_NAME,
    QUENDA_PRODUCT_NAME,
    QUENDA_PRODUCT_VERSION,
    QUENDA_BUILD_STAMP,
    QUENDA_APPLICATION_ID,
    nullptr,
    2,
    nullptr,  // engineDirectory: set on the copy
    QUENDA_PRODUCT_VERSION,
    QUENDA_PRODUCT_VERSION,
    "",
    QUENDA_RELATIVE_PATH,
    nullptr,
};

// The copy comes from EngineAlloc, so it must be released with EngineFree. The size counts the
// terminating zero: "abc" takes 4 bytes. Returns null when the allocation fails.
char* DupEngineString(const char* text) {
  size_t size = strlen(text) + 1;
  char* copy = static_cast<char*>(EngineAlloc(uint32_t(size)));
  if (copy != nullptr) memcpy(copy, text, size);
  return copy;
}

// Frees the old string before copying, so `text` must not point into the field's current value. A
// null `text` just clears the field, which is how the destructor uses it.
void OwnedAppData::SetString(const char*& field, const char* text) {
  EngineFree(const_cast<char*>(field));
  field = text ? DupEngineString(text) : nullptr;
}

// Nulling the field afterwards keeps a second call from dropping the same reference twice.
void OwnedAppData::ReleaseFile(EngineFile*& field) {
  if (field != nullptr) field->Release();
  field = nullptr;
}

// The record holds a reference of its own, so the caller keeps the one it had.
void OwnedAppData::SetAppDirectory(EngineFile* directory) {
  ReleaseFile(mData.appDirectory);
  mData.appDirectory = directory;
  if (directory != nullptr) directory->AddRef();
}

// Word N of the source exists when its size is greater than 4 * N.
static bool Covers(const AppData& data, const void* field) {
  // Only the field's address is used, its value is not read. With 4-byte fields engineDirectory
  // lies at offset 40: a size of 40 leaves it out, 44 takes it in.
  return data.size > uint32_t(static_cast<const char*>(field) - reinterpret_cast<const char*>(&data));
}

OwnedAppData::OwnedAppData(const AppData& source) {
  // The setters release what a field held before, so each must start as null.
  memset(&mData, 0, sizeof mData);
  mData.size = source.size;
  SetString(mData.vendorName, source.vendorName);
  SetString(mData.productName, source.productName);
  SetString(mData.aliasName, source.aliasName);
  SetString(mData.productVersion, source.productVersion);
  SetString(mData.buildStamp, source.buildStamp);
  SetString(mData.applicationId, source.applicationId);
  SetString(mData.auxText1, source.auxText1);
  SetAppDirectory(source.appDirectory);
  mData.flags = source.flags;
  // One test stands for three fields: a source that reaches engineDirectory must hold both
  // extraVersion strings too.
  if (Covers(source, &source.engineDirectory)) {
    mData.engineDirectory = source.engineDirectory;
    if (mData.engineDirectory != nullptr) mData.engineDirectory->AddRef();
    SetString(mData.extraVersion1, source.extraVersion1);
    SetString(mData.extraVersion2, source.extraVersion2);
  }
  if (Covers(source, &source.auxText2)) SetString(mData.auxText2, source.auxText2);
  if (Covers(source, &source.relativePath)) SetString(mData.relativePath, source.relativePath);
  if (Covers(source, &source.auxText3)) SetString(mData.auxText3, source.auxText3);
}

// Fields the source did not cover are still null here, so no size test is needed.
OwnedAppData::~OwnedAppData() {
  for (const char** field : {&mData.vendorName, &mData.productName, &mData.aliasName,
                             &mData.productVersion, &mData.buildStamp, &mData.applicationId,
                             &mData.auxText1, &mData.relativePath}) {
    SetString(*field, nullptr);
  }
  ReleaseFile(mData.appDirectory);
  ReleaseFile(mData.engineDirectory);
  for (const char** field : {&mData.extraVersion1, &mData.extraVersion2, &mData.auxText2, &mData.auxText3}) {
    SetString(*field, nullptr);
  }
}

}  // namespace quenda
