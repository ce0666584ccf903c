// blink::Decimal::fromString on arbitrary bytes: never a crash, always a
// record that keeps the invariants; a finite result of at most 15 digits
// comes back equal through toString and fromString, as long as its text
// holds at most 18 digits that fromString counts; the buffer form of
// toString writes exactly the text, cut to the buffer (an allocation of
// exactly that size); toDouble and fromDouble take any result.
//
// The digit limit is the parser's: it counts zeros after the point toward
// its 18 digits and ignores fraction digits past them, while toString
// writes a value down to 10^-6 in plain notation. A 14- or 15-digit value
// below 10^-4 therefore loses its last digits on the way back:
// 320010099999970 x 10^-20 is shown as 0.0000032001009999997 (19 fraction
// digits), which parses as 3200100999999 x 10^-18.
#include <string.h>

#include <memory>
#include <string>

#include "fuzz/DecimalRecords.h"

using namespace decimal_fuzz;

namespace {

// The digits of a display text that fromString counts: those before the
// exponent, less the integer part's leading zeros, which it skips.
int ParsedDigits(const std::string& text) {
  int digits = 0;
  bool leadingZeros = true;
  for (char c : text.substr(0, text.find('e'))) {
    if (c == '.') leadingZeros = false;
    if (c < '0' || c > '9' || (leadingZeros && c == '0')) continue;
    leadingZeros = false;
    digits++;
  }
  return digits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Decimal parsed = Decimal::fromString(text);
  FUZZ_CHECK(KeepsInvariants(parsed));

  const std::string shown = parsed.toString();
  if (IsFinite(parsed) && digitCount(parsed.value().coefficient) <= 15 &&
      ParsedDigits(shown) <= Decimal::MaxDigits) {
    const Decimal again = Decimal::fromString(shown);
    FUZZ_CHECK(KeepsInvariants(again));
    FUZZ_CHECK(again == parsed);
  }

  // The buffer form, for a length chosen from the text's own first byte.
  const unsigned length = 1 + (size ? data[0] % (shown.size() + 2) : 0);
  auto buffer = std::make_unique<char[]>(length);
  const bool whole = parsed.toString(buffer.get(), length);
  FUZZ_CHECK(whole == (shown.size() < length));
  FUZZ_CHECK(shown.compare(0, length - 1, buffer.get()) == 0);

  const double asDouble = parsed.toDouble();
  FUZZ_CHECK(KeepsInvariants(Decimal::fromDouble(asDouble)));
  return 0;
}
