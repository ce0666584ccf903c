// Message output and bounded formatting for the launcher and the loader.
#include "engine_loading/Output.h"

#include <stdarg.h>
#include <stdio.h>

#include "engine_loading/EngineInterface.h"

namespace quenda {

void PrintError(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  vfprintf(stderr, format, arguments);
  va_end(arguments);
}

void FormatBounded(char* buffer, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(buffer, kPathBufferSize, format, arguments);
  va_end(arguments);
  buffer[kPathBufferSize - 1] = '\0';
}

}  // namespace quenda
