// Time internals shared with the uptime code and the tests.
#pragma once

#include <stdint.h>

namespace quenda::time_internal {

// The largest power of ten not greater than `resolution` (1 below 10).
uint64_t ResolutionScale(uint64_t resolution);

// Replaces the measured resolution (and its scale); for tests only.
void SetClockResolutionForTesting(uint64_t resolution);

}  // namespace quenda::time_internal
