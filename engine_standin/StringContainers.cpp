// String containers: the caller's three words hold a private UTF-8 copy of
// the text, its length, and a mark that the container is live.
#include <stdlib.h>
#include <string.h>

#include "engine_standin/Standin.h"

namespace standin {
namespace {

constexpr uint32_t kLiveMark = 0x53545243;  // "STRC"

// words[0]: the copy (malloc), words[1]: its length, words[2]: kLiveMark.
Result Store(StringContainer* container, const std::string& text) {
  char* copy = static_cast<char*>(malloc(text.size() + 1));
  if (copy == nullptr) return quenda::RESULT_OUT_OF_MEMORY;
  memcpy(copy, text.c_str(), text.size() + 1);
  container->words[0] = uint32_t(reinterpret_cast<uintptr_t>(copy));
  container->words[1] = uint32_t(text.size());
  container->words[2] = kLiveMark;
  return quenda::RESULT_OK;
}

}  // namespace

Result InitNarrowStringContainer(StringContainer* container, const char* data, uint32_t length,
                                 uint32_t) {
  if (data == nullptr) return quenda::RESULT_FAILURE;
  if (length == quenda::kLengthUpToTerminator) length = uint32_t(strlen(data));
  return Store(container, std::string(data, length));
}

Result InitWideStringContainer(StringContainer* container, const char16_t* data, uint32_t length,
                               uint32_t) {
  if (data == nullptr) return quenda::RESULT_FAILURE;
  // The launcher hands over plain ASCII names; other code units become '?'.
  std::string text;
  for (uint32_t i = 0; i < length; i++) text += data[i] < 0x80 ? char(data[i]) : '?';
  return Store(container, text);
}

void FinishStringContainer(StringContainer* container) {
  if (container->words[2] != kLiveMark) return;
  free(reinterpret_cast<char*>(uintptr_t(container->words[0])));
  container->words[0] = container->words[1] = container->words[2] = 0;
}

std::string ContainerText(const StringContainer* container) {
  if (container == nullptr || container->words[2] != kLiveMark) return std::string();
  return std::string(reinterpret_cast<const char*>(uintptr_t(container->words[0])), container->words[1]);
}

}  // namespace standin
