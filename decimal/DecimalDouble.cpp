// blink::Decimal from and to doubles. Both directions pass through text: a
// double becomes its shortest round-trip text (double-conversion), which is
// parsed as a Decimal; a Decimal's display text is parsed as a double.
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <double-conversion/double-to-string.h>
#include <double-conversion/string-to-double.h>

#include "decimal/Decimal.h"

namespace blink {

namespace {

double quietNaN() {
  const uint64_t bits = UINT64_C(0x7FF8000000000000);
  double value;
  memcpy(&value, &bits, sizeof value);
  return value;
}

// The shortest text that reads back as x, in the ECMAScript Number-to-String
// form (exponential from 1e+21 up, -0 as 0) except below 1, which is written
// exponentially too: the parser counts zeros after a point toward its 18
// digits, so a plain "0.000ddd" would spend them on leading zeros and cut the
// last significant digits of a 17-digit double. Where nothing is lost both
// forms give the same record (0.001234 and 1.234e-3 are both 1234 x 10^-6).
std::string formatShortestDouble(double x) {
  using double_conversion::DoubleToStringConverter;
  // Only finite values come here: no texts for infinities and NaN.
  static const DoubleToStringConverter converter(
      DoubleToStringConverter::UNIQUE_ZERO | DoubleToStringConverter::EMIT_POSITIVE_EXPONENT_SIGN,
      nullptr, nullptr, 'e', 0, 21, 0, 0);
  char buffer[64];
  double_conversion::StringBuilder builder(buffer, sizeof buffer);
  converter.ToShortest(x, &builder);
  return std::string(builder.Finalize());
}

// The whole text must be one number; empty or junk text, and anything whose
// value is not finite, is invalid.
bool parseFiniteDouble(const std::string& text, double* value) {
  static const double_conversion::StringToDoubleConverter converter(
      double_conversion::StringToDoubleConverter::NO_FLAGS, quietNaN(), quietNaN(), nullptr,
      nullptr);
  int processed = 0;
  *value = converter.StringToDouble(text.data(), int(text.size()), &processed);
  return isfinite(*value);
}

}  // namespace

Decimal Decimal::fromDouble(double value) {
  if (isfinite(value)) return fromString(formatShortestDouble(value));
  if (isnan(value)) return nan();
  return infinity(value < 0 ? Negative : Positive);
}

double Decimal::toDouble() const {
  switch (m_data.kind) {
    case EncodedData::KindNormal:
    case EncodedData::KindZero: {
      double value;
      return parseFiniteDouble(toString(), &value) ? value : quietNaN();
    }
    case EncodedData::KindInfinity:
      return m_data.sign == Negative ? -HUGE_VAL : HUGE_VAL;
    default:
      return quietNaN();
  }
}

}  // namespace blink
