// blink::Decimal from and to doubles. Both directions pass through text: a
// double becomes its shortest round-trip text (double-conversion's
// ECMAScript converter), which is parsed as a Decimal; a Decimal's display
// text is parsed as a double.
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <double-conversion/double-to-string.h>
#include <double-conversion/string-to-double.h>

#include "decimal/Decimal.h"

namespace blink {

namespace {

constexpr double LargestFiniteDouble = 1.7976931348623157e308;

double quietNaN() {
  const uint64_t bits = UINT64_C(0x7FF8000000000000);
  double value;
  memcpy(&value, &bits, sizeof value);
  return value;
}

// The shortest text that reads back as x, in the ECMAScript Number-to-String
// form: plain notation for leading-digit exponents from -6 up to 20,
// exponential ("1e+21", "1e-7") otherwise; -0 prints as 0.
std::string formatShortestDouble(double x) {
  char buffer[64];
  double_conversion::StringBuilder builder(buffer, sizeof buffer);
  double_conversion::DoubleToStringConverter::EcmaScriptConverter().ToShortest(x, &builder);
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

// "0.000ddd" as "d.dde-k": the parser counts zeros after a point toward its
// 18 digits, so a plain text below 1 would spend them on leading zeros and
// cut the last significant digits of a 17-digit double. Exponential form
// gives the same record wherever nothing is lost (0.001234 and 1.234e-3 are
// both 1234 x 10^-6).
std::string withoutLeadingFractionZeros(const std::string& text) {
  const size_t start = text[0] == '-' ? 1 : 0;
  if (text.compare(start, 2, "0.") != 0) return text;
  size_t first = start + 2;
  while (first < text.size() && text[first] == '0') ++first;
  if (first == text.size()) return text;
  std::string result(text, 0, start);
  result += text[first];
  if (first + 1 < text.size()) {
    result += '.';
    result.append(text, first + 1, std::string::npos);
  }
  result += "e-";
  result += std::to_string(first - (start + 2) + 1);
  return result;
}

}  // namespace

Decimal Decimal::fromDouble(double value) {
  if (value <= LargestFiniteDouble && value >= -LargestFiniteDouble)
    return fromString(withoutLeadingFractionZeros(formatShortestDouble(value)));
  if (value > LargestFiniteDouble || value < -LargestFiniteDouble)
    return infinity(value < 0 ? Negative : Positive);
  return nan();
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
