// Test hooks: operations made to fail and slots left empty on request, and
// the call log through which tests read back what the engine was handed.
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "engine_standin/Standin.h"

namespace standin {
namespace {

bool ListNames(const char* variable, const std::string& name) {
  const char* list = getenv(variable);
  if (list == nullptr) return false;
  std::string padded = std::string(",") + list + ",";
  return padded.find("," + name + ",") != std::string::npos;
}

}  // namespace

bool HookFails(const char* operation) { return ListNames("STANDIN_FAIL", operation); }

bool HookLeavesSlotEmpty(uint32_t slot) { return ListNames("STANDIN_EMPTY_SLOTS", std::to_string(slot)); }

void Log(const char* format, ...) {
  const char* path = getenv("STANDIN_LOG");
  if (path == nullptr) return;
  char line[8192];
  va_list arguments;
  va_start(arguments, format);
  int length = vsnprintf(line, sizeof line - 1, format, arguments);
  va_end(arguments);
  if (length < 0) return;
  if (size_t(length) > sizeof line - 2) length = sizeof line - 2;
  line[length++] = '\n';
  // One write per line with O_APPEND: lines stay whole and in order even
  // when the library is unloaded right after.
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t written = write(fd, line, size_t(length));
  (void)written;
  close(fd);
}

std::string QuotedArguments(int argc, char** argv) {
  std::string text;
  for (int i = 0; i < argc; i++) {
    if (i > 0) text += ' ';
    text += '\'';
    text += argv[i] ? argv[i] : "(null)";
    text += '\'';
  }
  return text;
}

}  // namespace standin
