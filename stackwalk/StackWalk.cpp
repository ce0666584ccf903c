// The frame-pointer walk of the calling thread's stack.
#include "stackwalk/StackWalk.h"

// libc's record of the top of the initial thread's stack.
extern "C" void* __libc_stack_end;

void StackWalkInitCriticalAddress() {}

namespace quenda {

// Calls nothing but the callback: no lock, no allocation, so it may run in
// any state of the process.
bool FramePointerStackWalk(StackFrameCallback aCallback, uint32_t aSkipFrames, uint32_t aMaxFrames,
                           void* aClosure, void** aFramePointer, void* aStackEnd) {
  // The skip count is signed: a count of 2^31 or more reports every frame.
  int32_t skip = int32_t(aSkipFrames);
  uint32_t reported = 0;
  void** bp = aFramePointer;
  while (bp != nullptr) {
    void** next = static_cast<void**>(*bp);
    if (next <= bp || static_cast<void*>(next) > aStackEnd || (uintptr_t(next) & 3) != 0) break;
    void* pc = bp[1];
    void* sp = bp + 2;
    if (skip > 0) {
      skip--;
    } else {
      reported++;
      aCallback(reported, pc, sp, aClosure);
      if (aMaxFrames != 0 && reported == aMaxFrames) break;
    }
    bp = next;
  }
  return reported != 0;
}

}  // namespace quenda

// Not inlined, and not allowed to end in a tail call: its own frame must stay
// on the stack during the walk, as the first frame the walk reads, so that
// frame 1 is the code that called this function.
__attribute__((noinline)) bool QndStackWalk(StackFrameCallback aCallback, uint32_t aSkipFrames,
                                            uint32_t aMaxFrames, void* aClosure, uintptr_t,
                                            void*) {
  StackWalkInitCriticalAddress();
  void** bp = static_cast<void**>(__builtin_frame_address(0));
  bool any = quenda::FramePointerStackWalk(aCallback, aSkipFrames, aMaxFrames, aClosure, bp,
                                           __libc_stack_end);
  __asm__ volatile("" : "+r"(any));
  return any;
}
