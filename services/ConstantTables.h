// Data the executable exports for the engine and never uses itself: the
// chaos-mode variables, the two-character escape table and the empty
// constant object.
#pragma once

#include <stdint.h>

namespace quenda {

// An empty constant object, passed where an argument is to be ignored.
struct UnusedT {
  uint8_t mDummy;
};
extern const UnusedT Unused;

namespace detail {

// Zero-initialised; their meaning belongs to the engine.
extern int32_t gChaosFeatures;
extern int32_t gChaosModeCounter;

// For each byte value, the letter that follows a backslash when that
// character is written as a two-character escape, or 0 when it has none:
// exactly \b \t \n \f \r \" and \\ (JSON's short escapes without the solidus).
extern const char gTwoCharEscapes[256];

}  // namespace detail
}  // namespace quenda
