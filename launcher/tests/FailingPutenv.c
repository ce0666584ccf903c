/* Preloaded for one end-to-end test: putenv fails for "BREL_APP_FILE" as it
   would with the environment's memory exhausted, and works for the rest. */
#include <dlfcn.h>
#include <errno.h>
#include <string.h>

int putenv(char* assignment) {
  if (strncmp(assignment, "BREL_APP_FILE=", 14) == 0) {
    errno = ENOMEM;
    return -1;
  }
  int (*next)(char*) = (int (*)(char*))dlsym(RTLD_NEXT, "putenv");
  return next ? next(assignment) : -1;
}
