/* A library for the loading tests: logs its loading and unloading to the
   stand-in engine's call log, exports a function of its own named
   trace_<TRACE_ID>, and, built with TRACE_WITH_GETTER, offers a getter that
   fills nothing. */
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void Append(const char* what) {
  const char* path = getenv("STANDIN_LOG");
  if (path == NULL) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  char line[256];
  size_t length = strlen(what);
  if (length > sizeof line - 1) length = sizeof line - 1;
  memcpy(line, what, length);
  line[length++] = '\n';
  if (write(fd, line, length) < 0) {
  }
  close(fd);
}

__attribute__((constructor)) static void OnLoad(void) { Append("load " TRACE_NAME); }
__attribute__((destructor)) static void OnUnload(void) { Append("unload " TRACE_NAME); }

#define TRACE_FUNCTION(id) TRACE_JOIN(trace_, id)
#define TRACE_JOIN(a, b) a##b
const char* TRACE_FUNCTION(TRACE_ID)(void) { return TRACE_NAME; }

#ifdef TRACE_WITH_GETTER
uint32_t VK_GetFrozenFunctions(void* table, const char* path) {
  (void)table;
  (void)path;
  Append("getter " TRACE_NAME);
  return 0;
}
#endif
