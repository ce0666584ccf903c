// Describing a code address through the dynamic linker, and formatting one
// stack frame as a line of text. Nothing here allocates: the fields are
// fixed-size and the line goes into the caller's buffer.
#include <dlfcn.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "stackwalk/StackWalk.h"

namespace {

// Copies at most the field's size and always ends it with a NUL, so a longer
// text is cut to the field's size minus one.
template <size_t N>
void CopyBounded(char (&aField)[N], const char* aText) {
  strncpy(aField, aText, N - 1);
  aField[N - 1] = '\0';
}

// What a line shows for a part that is not known.
constexpr char kUnknown[] = "???";

bool IsEmpty(const char* aText) { return aText == nullptr || aText[0] == '\0'; }

}  // namespace

bool QndDescribeCodeAddress(void* aPC, QndCodeAddressDetails* aDetails) {
  aDetails->moduleName[0] = '\0';
  aDetails->moduleOffset = 0;
  aDetails->sourceFile[0] = '\0';
  aDetails->sourceLine = 0;
  aDetails->symbolName[0] = '\0';
  aDetails->symbolOffset = 0;

  Dl_info info;
  if (dladdr(aPC, &info) == 0) return true;
  CopyBounded(aDetails->moduleName, info.dli_fname);
  aDetails->moduleOffset = intptr_t(aPC) - intptr_t(info.dli_fbase);
  if (IsEmpty(info.dli_sname)) return true;
  CopyBounded(aDetails->symbolName, info.dli_sname);
  aDetails->symbolOffset = intptr_t(aPC) - intptr_t(info.dli_saddr);
  return true;
}

void QndFormatCodeAddress(char* aBuffer, uint32_t aBufferSize, uint32_t aFrameNumber, const void*,
                          const char* aFunction, const char* aLibrary, intptr_t aLibraryOffset,
                          const char* aFileName, uint32_t aLine) {
  const char* function = IsEmpty(aFunction) ? kUnknown : aFunction;
  if (!IsEmpty(aFileName)) {
    snprintf(aBuffer, aBufferSize, "#%02u: %s (%s:%u)", aFrameNumber, function, aFileName, aLine);
  } else if (!IsEmpty(aLibrary)) {
    snprintf(aBuffer, aBufferSize, "#%02u: %s[%s +0x%" PRIxPTR "]", aFrameNumber, function, aLibrary,
             uintptr_t(aLibraryOffset));
  } else {
    snprintf(aBuffer, aBufferSize, "#%02u: %s (%s:%s)", aFrameNumber, kUnknown, kUnknown, kUnknown);
  }
}

void QndFormatCodeAddressDetails(char* aBuffer, uint32_t aBufferSize, uint32_t aFrameNumber,
                                 void* aPC, const QndCodeAddressDetails* aDetails) {
  QndFormatCodeAddress(aBuffer, aBufferSize, aFrameNumber, aPC, aDetails->symbolName,
                       aDetails->moduleName, aDetails->moduleOffset, aDetails->sourceFile,
                       aDetails->sourceLine);
}
