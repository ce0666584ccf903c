// A fast 32-bit hash of byte ranges and a float-range test, exported to the
// engine. Both are pure.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace quenda {

// One serial chain: per 4-byte word (native byte order, any alignment) the
// word and then the constant 4 are mixed in; each of the last 0 to 3 bytes is
// mixed in sign-extended. Not a stable format: it follows the byte order.
uint32_t HashBytes(const void* aBytes, size_t aLength);

// Whether `aValue` survives conversion to float and back unchanged: false for
// NaN and for finite values beyond the float range, true for the infinities.
bool IsFloat32Representable(double aValue);

}  // namespace quenda
