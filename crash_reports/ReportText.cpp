// The crash report's heap-free formatter (see ReportText.h).
#include "crash_reports/ReportText.h"

#include <errno.h>
#include <unistd.h>

namespace quenda::crash_reports {

ReportText& ReportText::Text(const char* text, size_t length) {
  for (size_t i = 0; i < length; i++) Char(text[i]);
  return *this;
}

ReportText& ReportText::Text(const char* text) {
  return Text(text != nullptr ? text : "(null)", TextLength(text != nullptr ? text : "(null)"));
}

ReportText& ReportText::Char(char c) {
  // Flush empties the buffer even after a failed write, so the store below has room.
  if (mUsed == sizeof mBuffer) Flush();
  mBuffer[mUsed++] = c;
  return *this;
}

ReportText& ReportText::Decimal(uint64_t value) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits.
  char digits[20];
  int n = 0;
  do {
    digits[n++] = char('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) Char(digits[--n]);
  return *this;
}

ReportText& ReportText::SignedDecimal(int64_t value) {
  // Negating as unsigned keeps INT64_MIN defined: its magnitude, 2^63, does not fit in int64_t.
  if (value < 0) return Char('-').Decimal(0 - uint64_t(value));
  return Decimal(uint64_t(value));
}

ReportText& ReportText::Hex(uint64_t value, int digits) {
  static const char kDigits[] = "0123456789abcdef";
  char text[16];
  int n = 0;
  do {
    text[n++] = kDigits[value & 15];
    value >>= 4;
  } while (value != 0);
  Text("0x");
  // Pads but does not truncate: 0x1a with 8 digits gives n = 2, six zeros, then "1a".
  for (int pad = n; pad < digits; pad++) Char('0');
  while (n > 0) Char(text[--n]);
  return *this;
}

ReportText& ReportText::HexBytes(const uint8_t* bytes, size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < count; i++) Char(kDigits[bytes[i] >> 4]).Char(kDigits[bytes[i] & 15]);
  return *this;
}

int ReportText::Flush() {
  size_t done = 0;
  // A short write moves `done` on and the rest is retried; an earlier error skips the loop.
  while (mError == 0 && done < mUsed) {
    ssize_t n = write(mFd, mBuffer + done, mUsed - done);
    if (n > 0) {
      done += size_t(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // A write of 0 bytes sets no errno, so it is recorded as ENOSPC, which also ends the loop.
      mError = n < 0 ? errno : ENOSPC;
    }
  }
  mUsed = 0;
  return mError;
}

}  // namespace quenda::crash_reports
