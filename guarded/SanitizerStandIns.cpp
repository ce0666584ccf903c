// Guarded sampling's exported names in sanitizer builds (QUENDA_ASAN), whose
// allocation family is the address sanitizer's: sampling cannot be turned
// on (the sanitizer guards every block itself), and the figures are 0.
#include <string.h>

#include "guarded/GuardedSampling.h"

extern "C" bool qnd_enable_guarded_sampling(unsigned, unsigned) { return false; }

extern "C" void qnd_guarded_figures(QndGuardedFigures* out) { memset(out, 0, sizeof *out); }
