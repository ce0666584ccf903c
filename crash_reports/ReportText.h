// A formatter for the crash report that needs neither the heap nor stdio:
// text, decimal and hexadecimal numbers gathered in a fixed buffer inside
// the object and written to a file descriptor with write(2). After the
// first failed write it writes nothing more and keeps the error.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace quenda::crash_reports {

class ReportText {
 public:
  explicit ReportText(int fd) : mFd(fd) {}
  ReportText(const ReportText&) = delete;
  ReportText& operator=(const ReportText&) = delete;

  ReportText& Text(const char* text);
  ReportText& Text(const char* text, size_t length);
  ReportText& Char(char c);
  ReportText& Decimal(uint64_t value);
  ReportText& SignedDecimal(int64_t value);
  // "0x" and `digits` hexadecimal digits at least (lower case).
  ReportText& Hex(uint64_t value, int digits = 8);
  // Lower-case hexadecimal digits of each byte, without a prefix.
  ReportText& HexBytes(const uint8_t* bytes, size_t count);
  // "KEY: " at the start of a header line.
  ReportText& Key(const char* key) { return Text(key).Text(": "); }
  ReportText& EndLine() { return Char('\n'); }

  // Writes what is buffered; 0 when everything so far was written, else the
  // errno of the first failed write.
  int Flush();
  int error() const { return mError; }

 private:
  int mFd;
  int mError = 0;
  size_t mUsed = 0;
  char mBuffer[512];
};

// The length of a C string, without the C library (nothing it calls may be
// interposed or instrumented while the process crashes).
inline size_t TextLength(const char* text) {
  size_t n = 0;
  while (text[n] != '\0') n++;
  return n;
}

inline bool TextEquals(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) a++, b++;
  return *a == *b;
}

}  // namespace quenda::crash_reports
