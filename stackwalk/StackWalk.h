// Stack walking, exported to the process: a frame-pointer walk of the calling
// thread, the description of a code address through the dynamic linker, and
// the formatting of one frame as a line of text.
//
// Only the calling thread can be walked, and no debugging information is
// read: source file and line are never known. The walk relies on every
// function on the stack keeping the standard frame-pointer chain (the
// caller's frame pointer saved at the frame base, the return address in the
// word above it).
#pragma once

#include <stdint.h>

extern "C" {

// Called once per reported frame. Frame numbers start at 1; pc is the frame's
// return address; sp is the address just above it (frame base + 2 words).
typedef void (*StackFrameCallback)(uint32_t aFrameNumber, void* aPC, void* aSP, void* aClosure);

// What the dynamic linker knows about a code address. The layout is part of
// the interface: the engine allocates and reads this record itself.
// Every string field is NUL-terminated and at most 255 characters long.
struct QndCodeAddressDetails {
  char moduleName[256];   // path of the containing shared object or executable
  intptr_t moduleOffset;  // address minus the module's load base
  char sourceFile[256];   // always empty here
  uint32_t sourceLine;    // always 0 here
  char symbolName[256];   // nearest exported symbol at or below, not demangled
  intptr_t symbolOffset;  // address minus the symbol's address
};

// Walks the calling thread's stack from the frame of the code that called
// this function (frame 1 unless skipped). `aMaxFrames` 0 means no limit.
// `aThread` and `aPlatformData` are ignored (callers pass 0). True when at
// least one frame was reported.
bool QndStackWalk(StackFrameCallback aCallback, uint32_t aSkipFrames, uint32_t aMaxFrames,
                  void* aClosure, uintptr_t aThread, void* aPlatformData);

// Fills `aDetails` for `aPC`; fields stay empty or 0 where nothing is known.
// Always returns true.
bool QndDescribeCodeAddress(void* aPC, QndCodeAddressDetails* aDetails);

// Writes one line for a frame into `aBuffer` (cut to fit, NUL-terminated
// when `aBufferSize` is not 0):
//   "#NN: function (file:line)"          when a file is given,
//   "#NN: function[library +0xoffset]"   else when a library is given,
//   "#NN: ??? (???:???)"                 otherwise;
// a missing function shows as "???". `aPC` is not used.
void QndFormatCodeAddress(char* aBuffer, uint32_t aBufferSize, uint32_t aFrameNumber,
                          const void* aPC, const char* aFunction, const char* aLibrary,
                          intptr_t aLibraryOffset, const char* aFileName, uint32_t aLine);

// QndFormatCodeAddress with the fields of a description.
void QndFormatCodeAddressDetails(char* aBuffer, uint32_t aBufferSize, uint32_t aFrameNumber,
                                 void* aPC, const QndCodeAddressDetails* aDetails);

// Nothing to prepare on this platform; kept for the engine, which calls it.
void StackWalkInitCriticalAddress();
}

namespace quenda {

// Follows the frame-pointer chain from `aFramePointer`. A frame is reported
// only when the link it stores (the caller's frame pointer) lies above it,
// not above `aStackEnd` and on a 4-byte boundary; the first link that fails
// ends the walk, so the outermost frame (link 0) is never reported. The
// first `aSkipFrames` good frames are passed over; the walk stops after
// `aMaxFrames` reports unless that is 0.
bool FramePointerStackWalk(StackFrameCallback aCallback, uint32_t aSkipFrames, uint32_t aMaxFrames,
                           void* aClosure, void** aFramePointer, void* aStackEnd);

}  // namespace quenda
