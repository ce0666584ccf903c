// blink::Decimal from and to text: the parser's state table, the display
// text (at most 15 significant digits for negative exponents) and its copy
// into a caller's buffer.
#include <string.h>

#include "decimal/Decimal.h"
#include "decimal/DecimalDigits.h"

namespace blink {

using namespace decimal_digits;

namespace {

// Exponent digits beyond this decide the result at once: no text of at most
// 18 digits with such an exponent is in range.
constexpr int ExponentLimit = Decimal::HighestExponent + Decimal::MaxDigits;  // 1041
constexpr int DisplayDigits = 15;

enum class ParseState {
  AtStart,
  AfterSign,
  LeadingZeros,
  IntegerDigits,
  AfterPoint,
  FractionDigits,
  AfterExponentMark,
  AfterExponentSign,
  ExponentDigits,
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The string helpers here append rather than use the string operator+: the
// executable would otherwise define, and so export, the standard library's
// instantiation of it.

// The digits of value, no sign, no leading zeros ("0" for 0).
std::string formatUnsigned64(uint64_t value) {
  char digits[20];
  int at = 20;
  do {
    digits[--at] = char('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return std::string(digits + at, size_t(20 - at));
}

std::string formatSigned64(int64_t value) {
  if (value >= 0) return formatUnsigned64(uint64_t(value));
  std::string text(1, '-');
  return text.append(formatUnsigned64(0 - uint64_t(value)));
}

}  // namespace

Decimal Decimal::fromString(const std::string& text) {
  Sign sign = Positive;
  uint64_t accumulator = 0;
  int digits = 0;      // digits taken into the accumulator, at most 18
  int afterPoint = 0;  // how many of them came after the point
  // Integer digits beyond the 18th; a string cannot hold 2^32 of them.
  uint32_t extraDigits = 0;
  int expValue = 0;  // at most ExponentLimit
  bool expNegative = false;
  ParseState state = ParseState::AtStart;

  for (const char c : text) {
    switch (state) {
      case ParseState::AtStart:
      case ParseState::AfterSign:
        if (c >= '1' && c <= '9') {
          accumulator = uint64_t(c - '0');
          digits = 1;
          state = ParseState::IntegerDigits;
        } else if (c == '0') {
          state = ParseState::LeadingZeros;
        } else if (state == ParseState::AtStart && (c == '-' || c == '+')) {
          sign = c == '-' ? Negative : Positive;
          state = ParseState::AfterSign;
        } else if (state == ParseState::AtStart && c == '.') {
          state = ParseState::AfterPoint;
        } else {
          return nan();
        }
        break;

      case ParseState::LeadingZeros:
        if (c == '0') {
        } else if (c >= '1' && c <= '9') {
          accumulator = uint64_t(c - '0');
          digits = 1;
          state = ParseState::IntegerDigits;
        } else if (c == '.') {
          state = ParseState::AfterPoint;
        } else if (c == 'E' || c == 'e') {
          state = ParseState::AfterExponentMark;
        } else {
          return nan();
        }
        break;

      case ParseState::IntegerDigits:
        if (isDigit(c)) {
          // Digits past the 18th raise the exponent; they are not rounded.
          if (digits < MaxDigits) {
            accumulator = accumulator * 10 + uint64_t(c - '0');
            ++digits;
          } else {
            ++extraDigits;
          }
        } else if (c == '.') {
          state = ParseState::AfterPoint;
        } else if (c == 'E' || c == 'e') {
          state = ParseState::AfterExponentMark;
        } else {
          return nan();
        }
        break;

      case ParseState::AfterPoint:
      case ParseState::FractionDigits:
        if (isDigit(c)) {
          // Zeros after the point count toward the 18 digits; digits past
          // the 18th are ignored.
          if (digits < MaxDigits) {
            accumulator = accumulator * 10 + uint64_t(c - '0');
            ++digits;
            ++afterPoint;
          }
          state = ParseState::FractionDigits;
        } else if (c == 'E' || c == 'e') {
          state = ParseState::AfterExponentMark;
        } else {
          return nan();
        }
        break;

      case ParseState::AfterExponentMark:
      case ParseState::AfterExponentSign:
        if (isDigit(c)) {
          expValue = c - '0';
          state = ParseState::ExponentDigits;
        } else if (state == ParseState::AfterExponentMark && (c == '+' || c == '-')) {
          expNegative = c == '-';
          state = ParseState::AfterExponentSign;
        } else {
          return nan();
        }
        break;

      case ParseState::ExponentDigits:
        if (!isDigit(c)) return nan();
        expValue = expValue * 10 + (c - '0');
        if (expValue > ExponentLimit) {
          // Decided without reading the rest of the text. Digits that are
          // all zeros make a zero at any exponent.
          if (accumulator == 0) return zero(sign);
          return expNegative ? zero(Positive) : infinity(sign);
        }
        break;
    }
  }

  switch (state) {
    case ParseState::LeadingZeros:
      return zero(sign);
    case ParseState::IntegerDigits:
    case ParseState::FractionDigits:
    case ParseState::ExponentDigits:
      break;
    default:
      return nan();
  }

  // A zero keeps its sign whatever the exponent, as it does past the
  // exponent limit above: 0e1041 is +0 and -0e-1030 is -0, not infinity and
  // +0.
  if (accumulator == 0) return zero(sign);

  int64_t exponent = int64_t(expNegative ? -expValue : expValue) - afterPoint + extraDigits;
  if (exponent < LowestExponent) return zero(Positive);

  // Exponents from 1023 up are brought down to 1022 by scaling the
  // accumulator, as long as it stays within 18 integer digits and 64 bits;
  // the normalising constructor may raise it to 1023 again.
  const int64_t overflow = exponent - (HighestExponent - 1);
  if (overflow > 0) {
    if (overflow + digits - afterPoint > MaxDigits) return infinity(sign);
    const uint64_t scale = powerOfTen(int(overflow));
    if (accumulator > UINT64_MAX / scale) return infinity(sign);
    accumulator *= scale;
    exponent = HighestExponent - 1;
  }
  return Decimal(sign, int(exponent), accumulator);
}

std::string Decimal::toString() const {
  switch (m_data.kind) {
    case EncodedData::KindInfinity:
      return m_data.sign == Negative ? "-Infinity" : "Infinity";
    case EncodedData::KindNaN:
      return "NaN";
    case EncodedData::KindNormal:
    case EncodedData::KindZero:
      break;
    default:
      return std::string();
  }

  std::string text;
  if (m_data.sign == Negative) text += '-';
  uint64_t m = m_data.coefficient;
  int64_t e = m_data.exponent;

  if (e < 0) {
    // Keep 15 significant digits; only the most significant dropped digit
    // decides the rounding, which may carry into a 16th digit.
    uint64_t last = 0;
    while (digitCount(m) > DisplayDigits) {
      last = m % 10;
      m /= 10;
      ++e;
    }
    if (last >= 5) ++m;
    // Trailing zeros of the fraction are not shown.
    while (e < 0 && m != 0 && m % 10 == 0) {
      m /= 10;
      ++e;
    }
  }

  const std::string digits = formatUnsigned64(m);
  const int64_t n = int64_t(digits.size());
  const int64_t adjusted = e + n - 1;  // the power of ten of the leading digit

  if (e <= 0 && adjusted >= -6) {
    if (e == 0) return text.append(digits);
    if (adjusted >= 0) {
      text.append(digits, 0, size_t(adjusted + 1));
      text += '.';
      text.append(digits, size_t(adjusted + 1), std::string::npos);
      return text;
    }
    text += "0.";
    text.append(size_t(-adjusted - 1), '0');
    return text.append(digits);
  }

  // Exponential notation; adjusted is never 0 here.
  text += digits[0];
  size_t end = digits.size();
  while (end > 1 && digits[end - 1] == '0') --end;
  if (end > 1) {
    text += '.';
    text.append(digits, 1, end - 1);
  }
  text += 'e';
  if (adjusted > 0) text += '+';
  return text.append(formatSigned64(adjusted));
}

bool Decimal::toString(char* buffer, unsigned int length) const {
  if (length == 0) return false;
  const std::string text = toString();
  const size_t copied = text.size() < length ? text.size() : length;
  memcpy(buffer, text.data(), copied);
  if (copied < length) {
    buffer[copied] = '\0';
    return true;
  }
  buffer[length - 1] = '\0';
  return false;
}

}  // namespace blink
