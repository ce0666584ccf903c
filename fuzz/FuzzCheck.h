// Shared by the fuzz targets: a property check that names the failed
// property on standard error and stops the run as a crash, so that the
// report says what broke.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#define FUZZ_CHECK(condition)                                \
  do {                                                       \
    if (!(condition)) {                                      \
      fprintf(stderr, "property failed: %s\n", #condition);  \
      abort();                                               \
    }                                                        \
  } while (0)
