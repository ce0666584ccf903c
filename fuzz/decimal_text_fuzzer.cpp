// blink::Decimal::fromString on arbitrary bytes: never a crash, always a
// record that keeps the invariants; a finite result of at most 15 digits
// comes back equal through toString and fromString; the buffer form of
// toString writes exactly the text, cut to the buffer (an allocation of
// exactly that size); toDouble and fromDouble take any result.
#include <string.h>

#include <memory>
#include <string>

#include "fuzz/DecimalRecords.h"

using namespace decimal_fuzz;

namespace {

int DigitCount(uint64_t value) {
  int digits = 0;
  for (; value != 0; value /= 10) digits++;
  return digits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Decimal parsed = Decimal::fromString(text);
  DECIMAL_FUZZ_CHECK(KeepsInvariants(parsed));

  const std::string shown = parsed.toString();
  if (IsFinite(parsed) && DigitCount(parsed.value().coefficient) <= 15) {
    const Decimal again = Decimal::fromString(shown);
    DECIMAL_FUZZ_CHECK(KeepsInvariants(again));
    DECIMAL_FUZZ_CHECK(again == parsed);
  }

  // The buffer form, for a length chosen from the text's own first byte.
  const unsigned length = 1 + (size ? data[0] % (shown.size() + 2) : 0);
  auto buffer = std::make_unique<char[]>(length);
  const bool whole = parsed.toString(buffer.get(), length);
  DECIMAL_FUZZ_CHECK(whole == (shown.size() < length));
  DECIMAL_FUZZ_CHECK(shown.compare(0, length - 1, buffer.get()) == 0);

  const double asDouble = parsed.toDouble();
  DECIMAL_FUZZ_CHECK(KeepsInvariants(Decimal::fromDouble(asDouble)));
  return 0;
}
