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

// The display text is built in a buffer on the stack, or in the caller's,
// and made a string once. Its longest form, 29 characters, is a sign, 20
// digits (a coefficient beyond 18 only through the record constructor), a
// point, "e+" or "e-" and five exponent digits.
class TextBuffer {
 public:
  static constexpr unsigned Size = 48;  // the longest text and an overshoot of 7, with room to spare

  TextBuffer() : m_text(m_storage) {}
  // Writes into the caller's memory instead, which has room for Size.
  explicit TextBuffer(char* memory) : m_text(memory) {}
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;

  void put(char c) { m_text[m_length++] = c; }
  void put(const char* text, int length) {
    memcpy(m_text + m_length, text, size_t(length));
    m_length += length;
  }
  // The same for digits from a DigitBuffer, eight bytes at a time: both
  // buffers have room for the overshoot (what it writes past the text is
  // never read).
  void putDigits(const char* digits, int length) {
    for (int i = 0; i < length; i += 8) memcpy(m_text + m_length + i, digits + i, 8);
    m_length += length;
  }
  void putZeros(int count) {
    for (int i = 0; i < count; ++i) m_text[m_length++] = '0';
  }
  std::string str() const { return std::string(m_text, size_t(m_length)); }
  const char* data() const { return m_text; }
  size_t length() const { return size_t(m_length); }

 private:
  char m_storage[Size];
  char* const m_text;
  int m_length = 0;
};

// "00" to "99": digits are written two at a time.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes the two digits of pair (0..99) before `at`.
inline void putPair(char* at, uint32_t pair) {
  at[-2] = kDigitPairs[2 * pair];
  at[-1] = kDigitPairs[2 * pair + 1];
}

// The digits of a 64-bit value with room around them: a carry digit in
// front, and behind them the overshoot of TextBuffer::putDigits.
struct DigitBuffer {
  static constexpr int End = 21;  // one position for a carry, then 20 digits
  char digits[End + 8];
};

// The digits of value, no sign, no leading zeros ("0" for 0), written to end
// at DigitBuffer::End; returns where they start. Nine digits at a time go
// through 32-bit arithmetic: a coefficient takes one 64-bit division.
inline __attribute__((always_inline)) int formatUnsigned64(uint64_t value, DigitBuffer& buffer) {
  char* const digits = buffer.digits;
  int at = DigitBuffer::End;
  while (value > UINT32_MAX) {
    // Below 10^9 * 2^32 (every coefficient) one hardware division splits
    // off the low nine digits.
    uint32_t chunk;
    if ((value >> 32) < 1000000000u) {
      value = divide64By32(uint32_t(value >> 32), uint32_t(value), 1000000000u, &chunk);
    } else {
      const uint64_t high = value / 1000000000u;
      chunk = uint32_t(value - high * 1000000000u);
      value = high;
    }
    for (int i = 0; i < 4; ++i, at -= 2) {
      putPair(digits + at, chunk % 100);
      chunk /= 100;
    }
    digits[--at] = char('0' + chunk);
  }
  uint32_t rest = uint32_t(value);
  for (; rest >= 100; at -= 2) {
    putPair(digits + at, rest % 100);
    rest /= 100;
  }
  if (rest >= 10) {
    putPair(digits + at, rest);
    return at - 2;
  }
  digits[--at] = char('0' + rest);
  return at;
}

// The same for a signed value, with a leading "-" when it is negative.
void formatSigned64(int64_t value, TextBuffer& text) {
  if (value < 0) text.put('-');
  DigitBuffer buffer;
  const int at = formatUnsigned64(value < 0 ? 0 - uint64_t(value) : uint64_t(value), buffer);
  text.putDigits(buffer.digits + at, DigitBuffer::End - at);
}

// Four characters read as one little-endian word, first character lowest:
// whether all are digits, and their value. In each byte a digit is 0x30 to
// 0x39, which stays below 0x40 when 6 is added.
bool isFourDigits(uint32_t word) {
  return (word & 0xF0F0F0F0u) == 0x30303030u && ((word + 0x06060606u) & 0xF0F0F0F0u) == 0x30303030u;
}
uint32_t valueOfFourDigits(uint32_t word) {
  word -= 0x30303030u;
  word = (word * 10 + (word >> 8)) & 0x00FF00FFu;  // two-digit values in bytes 0 and 2
  return (word * 100 + (word >> 16)) & 0xFFFFu;
}

// Takes the digits from `at` into the accumulator, as the parser's digit
// rows do one by one, while fewer than 18 are taken; advances `at` past
// them and returns how many were taken. Up to nine at a time are gathered
// in 32 bits, four at a time where four digits follow, before they join the
// accumulator.
int takeDigits(const char*& at, const char* end, uint64_t& accumulator, int& digits) {
  int taken = 0;
  while (digits < Decimal::MaxDigits && at != end && isDigit(*at)) {
    const int room = Decimal::MaxDigits - digits < 9 ? Decimal::MaxDigits - digits : 9;
    uint32_t chunk = 0;
    int length = 0;
    for (uint32_t word; room - length >= 4 && end - at >= 4; at += 4, length += 4) {
      memcpy(&word, at, 4);
      if (!isFourDigits(word)) break;
      chunk = chunk * 10000 + valueOfFourDigits(word);
    }
    while (length < room && at != end && isDigit(*at)) {
      chunk = chunk * 10 + uint32_t(*at++ - '0');
      ++length;
    }
    accumulator = accumulator * powerOfTen(length) + chunk;
    digits += length;
    taken += length;
  }
  return taken;
}

// Advances `at` past a run of digits; returns how many.
uint32_t skipDigits(const char*& at, const char* end) {
  const char* const start = at;
  while (at != end && isDigit(*at)) ++at;
  return uint32_t(at - start);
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

  const char* at = text.data();
  const char* const end = at + text.size();
  while (at != end) {
    const char c = *at++;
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
          // The run of digits from here: those past the 18th raise the
          // exponent; they are not rounded.
          takeDigits(--at, end, accumulator, digits);
          extraDigits += skipDigits(at, end);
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
          // The run of digits from here: zeros after the point count toward
          // the 18 digits; digits past the 18th are ignored.
          afterPoint += takeDigits(--at, end, accumulator, digits);
          skipDigits(at, end);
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

namespace {

// The display text of a record: both forms of toString copy it.
void writeDisplayText(const Decimal::EncodedData& data, TextBuffer& text) {
  switch (data.kind) {
    case Decimal::EncodedData::KindInfinity:
      if (data.sign == Decimal::Negative) text.put('-');
      text.put("Infinity", 8);
      return;
    case Decimal::EncodedData::KindNaN:
      text.put("NaN", 3);
      return;
    case Decimal::EncodedData::KindNormal:
    case Decimal::EncodedData::KindZero:
      break;
    default:
      return;  // no text for a kind code outside 0..3
  }

  if (data.sign == Decimal::Negative) text.put('-');
  // The coefficient's digits, with room in front for a carry. The
  // rounding and the stripping below work on these digits as they would on
  // the coefficient: keeping digits drops them by tens, and incrementing
  // carries through nines.
  DigitBuffer buffer;
  const int first = formatUnsigned64(data.coefficient, buffer);
  char* d = buffer.digits + first;
  int n = DigitBuffer::End - first;
  int e = data.exponent;  // a 16-bit exponent raised by at most 20

  if (e < 0) {
    // Keep 15 significant digits; only the most significant dropped digit
    // decides the rounding, which may carry into a 16th digit.
    if (n > DisplayDigits) {
      const char last = d[DisplayDigits];
      e += n - DisplayDigits;
      n = DisplayDigits;
      if (last >= '5') {
        int i = n - 1;
        while (i >= 0 && d[i] == '9') d[i--] = '0';
        if (i >= 0) {
          ++d[i];
        } else {
          *--d = '1';
          ++n;
        }
      }
    }
    // Trailing zeros of the fraction are not shown (a zero coefficient is
    // the single digit 0 and stays).
    while (e < 0 && n > 1 && d[n - 1] == '0') {
      --n;
      ++e;
    }
  }

  const int adjusted = e + n - 1;  // the power of ten of the leading digit

  if (e <= 0 && adjusted >= -6) {
    if (e == 0) {
      text.putDigits(d, n);
    } else if (adjusted >= 0) {
      text.putDigits(d, adjusted + 1);
      text.put('.');
      text.putDigits(d + adjusted + 1, n - adjusted - 1);
    } else {
      text.put('0');
      text.put('.');
      text.putZeros(-adjusted - 1);
      text.putDigits(d, n);
    }
    return;
  }

  // Exponential notation; adjusted is never 0 here.
  text.put(d[0]);
  int end = n;
  while (end > 1 && d[end - 1] == '0') --end;
  if (end > 1) {
    text.put('.');
    text.putDigits(d + 1, end - 1);
  }
  text.put('e');
  if (adjusted > 0) text.put('+');
  formatSigned64(adjusted, text);
}

}  // namespace

std::string Decimal::toString() const {
  TextBuffer text;
  writeDisplayText(m_data, text);
  return text.str();
}

// The full text is made first, then cut to the buffer; a buffer with room
// for any text takes it directly.
bool Decimal::toString(char* buffer, unsigned int length) const {
  if (length == 0) return false;
  if (length >= TextBuffer::Size) {
    TextBuffer text(buffer);
    writeDisplayText(m_data, text);
    buffer[text.length()] = '\0';
    return true;
  }
  TextBuffer text;
  writeDisplayText(m_data, text);
  const bool whole = text.length() < length;
  const size_t copied = whole ? text.length() : length - 1;
  memcpy(buffer, text.data(), copied);
  buffer[copied] = '\0';
  return whole;
}

}  // namespace blink
