// The launcher's and the loader's two output routines: messages go to the
// standard error stream exactly as formatted (several of them end without a
// line break), and bounded formatting into the 4096-byte path buffers.
#pragma once

namespace quenda {

// Formatted output to standard error, adding nothing.
void PrintError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Formats into a 4096-byte buffer; output longer than 4095 characters is cut
// and the last byte is always a terminator.
void FormatBounded(char* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace quenda
