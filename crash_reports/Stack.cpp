// A thread's stack in the crash report, walked from its saved registers by
// the frame-pointer chain (each frame pointer checked against the stack's
// mapping, above the one before, aligned), with two additions: the return
// address of a crashing leaf that set up no frame of its own, found on the
// stack just above the stack pointer; and runs of repeated frames (a deep
// recursion) folded into one line, so that both ends of any stack are
// shown. Also whether a fault hit the guard below a stack.
#include <sys/ucontext.h>

#include "crash_reports/Modules.h"
#include "crash_reports/Report.h"

namespace quenda::crash_reports {
namespace {

// The walk keeps this many return addresses, then the last kTail in a ring.
constexpr size_t kMaxKept = 65536;
constexpr size_t kTail = 64;
// The longest run of frames recognised as repeating, and how often it must
// occur to be folded.
constexpr size_t kMaxPeriod = 16;
constexpr size_t kMinRepeats = 3;
// How far above the stack pointer a frameless leaf's return address is
// looked for (it may have pushed registers and kept locals).
constexpr size_t kLeafScanWords = 64;

uintptr_t sKept[kMaxKept];
uintptr_t sTail[kTail];

// Whether `address` follows a call instruction in a module's code, and
// where a direct call went (0 for an indirect one). (Modules, not
// executable mappings: a user-mode emulator may list code as not
// executable.)
bool FollowsCall(uintptr_t address, uintptr_t* target) {
  const Module* code = FindModule(address - 1);
  if (code == nullptr || address - code->start < 7) return false;
  uint8_t b[7];
  for (int i = 0; i < 7; i++) {
    if (!ReadByte(address - 7 + uintptr_t(i), &b[i])) return false;
  }
  if (b[2] == 0xe8) {  // call rel32
    uint32_t rel = uint32_t(b[3]) | uint32_t(b[4]) << 8 | uint32_t(b[5]) << 16 |
                   uint32_t(b[6]) << 24;
    *target = address + rel;
    return true;
  }
  *target = 0;
  // call r/m32 (ff /2): register, [reg], [reg+disp8], [reg+disp32], [disp32].
  auto isCall = [](uint8_t opcode, uint8_t modrm) {
    return opcode == 0xff && ((modrm >> 3) & 7) == 2;
  };
  return isCall(b[5], b[6]) || isCall(b[4], b[5]) || isCall(b[1], b[2]) || isCall(b[3], b[4]) ||
         isCall(b[0], b[1]);
}

// Whether the code at `address` is a program-counter thunk of
// position-independent code: mov (%esp),%REG; ret.
bool IsPcThunk(uintptr_t address) {
  uint8_t b[4];
  for (int i = 0; i < 4; i++) {
    if (!ReadByte(address + uintptr_t(i), &b[i])) return false;
  }
  return b[0] == 0x8b && (b[1] & 0xc7) == 0x04 && b[2] == 0x24 && b[3] == 0xc3;
}

// The return address of a crashing function that set up no frame: the
// first word above the stack pointer (and below the frame pointer, which is
// then still its caller's) that follows a call to that function (or to a
// stub or through a register, which cannot be checked). 0 when there is
// none, or when the function is known by name and has set up its frame
// (push %ebp; mov %esp,%ebp done).
uintptr_t FramelessLeafReturn(uintptr_t pc, uintptr_t sp, uintptr_t fp) {
  const Module* module = FindModule(pc);
  uintptr_t offset = 0;
  uintptr_t start = 0;  // the function's first instruction, when known
  if (module != nullptr && FindSymbol(*module, pc - module->bias, &offset) != nullptr) {
    start = pc - offset;
    uint8_t b[3];
    bool framed = ReadByte(start, &b[0]) && ReadByte(start + 1, &b[1]) &&
                  ReadByte(start + 2, &b[2]) && b[0] == 0x55 && b[1] == 0x89 && b[2] == 0xe5;
    if (framed && offset >= 3) return 0;
  }
  for (size_t i = 0; i < kLeafScanWords; i++) {
    uintptr_t at = sp + 4 * i;
    if (fp > sp && at >= fp) break;
    uint32_t word = 0;
    if (!ReadWord(at, &word)) break;
    uintptr_t target = 0;
    if (!FollowsCall(word, &target)) continue;
    bool toThisFunction = start != 0 ? target == start
                                     : target != 0 && target <= pc && pc - target < 64 * 1024 &&
                                           !IsPcThunk(target);
    bool toStub = target != 0 && FindModule(target) != nullptr &&
                  FindModule(target) != FindModule(pc);
    if (target == 0 || toThisFunction || toStub) return word;
  }
  return 0;
}

// Whether `fp` can be a frame pointer of the stack `stack`, above `floor`.
bool IsFramePointer(const Mapping* stack, uintptr_t fp, uintptr_t floor) {
  return stack != nullptr && stack->readable && fp >= stack->start && fp + 8 <= stack->end &&
         (fp & 3) == 0 && fp >= floor;
}

// For a thread stopped in code that uses ebp for something else (the C
// library's system-call wrappers): the first place above the stack
// pointer that holds a saved frame pointer and a return address after a
// call, the next frame's too. 0 when there is none within kScanWords.
uintptr_t ScanForFrame(const Mapping* stack, uintptr_t sp) {
  constexpr size_t kScanWords = 4096;
  for (size_t i = 1; i < kScanWords; i++) {
    uintptr_t at = sp + 4 * i;
    uint32_t word = 0, saved = 0, nextReturn = 0;
    uintptr_t target = 0;
    if (!ReadWord(at, &word) || !ReadWord(at - 4, &saved)) return 0;
    if (!FollowsCall(word, &target) || !IsFramePointer(stack, saved, at + 4)) continue;
    if (ReadWord(saved + 4, &nextReturn) && (nextReturn == 0 || FollowsCall(nextReturn, &target))) {
      return at - 4;
    }
  }
  return 0;
}

bool SameRun(size_t a, size_t b, size_t length) {
  for (size_t i = 0; i < length; i++) {
    if (sKept[a + i] != sKept[b + i]) return false;
  }
  return true;
}

// Writes sKept[0, count), numbered from `first`, folding repeated runs.
void WriteFolded(ReportText& out, size_t count, uint64_t first) {
  for (size_t i = 0; i < count;) {
    size_t bestPeriod = 0, bestRepeats = 0;
    for (size_t period = 1; period <= kMaxPeriod && i + kMinRepeats * period <= count; period++) {
      size_t repeats = 1;
      while (i + (repeats + 1) * period <= count && SameRun(i, i + repeats * period, period)) {
        repeats++;
      }
      if (repeats >= kMinRepeats && repeats * period > bestRepeats * bestPeriod) {
        bestPeriod = period;
        bestRepeats = repeats;
      }
    }
    if (bestPeriod == 0) {
      WriteFrame(out, first + i, sKept[i]);
      i++;
      continue;
    }
    for (size_t k = 0; k < bestPeriod; k++) WriteFrame(out, first + i + k, sKept[i + k]);
    uint64_t from = first + i + bestPeriod, to = first + i + bestRepeats * bestPeriod - 1;
    out.Text("#").Decimal(from).Text("-#").Decimal(to).Text(": the ").Decimal(bestPeriod)
        .Text(bestPeriod == 1 ? " frame above" : " frames above").Text(", repeated ")
        .Decimal(bestRepeats - 1).Text(" times more (").Decimal(to - from + 1)
        .Text(" frames)\n");
    i += bestRepeats * bestPeriod;
  }
}

}  // namespace

// "#N 0xPC module+0xOFFSET symbol+0xOFFSET"; the module offset is the
// file address addr2line takes. A return address is looked up one byte
// back, inside the call that it follows.
void WriteFrame(ReportText& out, uint64_t number, uintptr_t pc, const char* note) {
  out.Char('#').Decimal(number).Char(' ').Hex(pc).Char(' ');
  const Module* module = FindModule(pc);
  if (module == nullptr) {
    out.Text("? ?");
  } else {
    uintptr_t address = pc - module->bias;
    out.Text(BaseName(module->path)).Char('+').Hex(address, 1).Char(' ');
    uintptr_t offset = 0;
    uintptr_t lookup = number > 0 ? address - 1 : address;
    const char* symbol = FindSymbol(*module, lookup, &offset);
    if (symbol == nullptr) out.Char('?');
    else out.Text(symbol).Char('+').Hex(offset + (address - lookup), 1);
  }
  if (note != nullptr) out.Text(" (").Text(note).Char(')');
  out.EndLine();
}

void WriteFrames(ReportText& out, const greg_t* registers) {
  uintptr_t pc = uintptr_t(registers[REG_EIP]);
  uintptr_t sp = uintptr_t(registers[REG_ESP]);
  uintptr_t fp = uintptr_t(registers[REG_EBP]);
  WriteFrame(out, 0, pc);
  const Mapping* stack = FindMapping(sp);
  if (stack == nullptr || !stack->readable) stack = FindMapping(fp);
  uintptr_t previous = sp;
  uint64_t number = 1;
  uint32_t chained = 0;
  bool framed = fp != 0 && ReadWord(fp + 4, &chained);
  uintptr_t leafReturn = FramelessLeafReturn(pc, sp, fp);
  if (leafReturn != 0 && (!framed || leafReturn != chained)) {
    WriteFrame(out, number++, leafReturn, "found on the stack");
  }

  if (!IsFramePointer(stack, fp, sp)) {
    uintptr_t found = ScanForFrame(stack, sp);
    if (found != 0) {
      uint32_t returnAddress = 0, saved = 0;
      ReadWord(found + 4, &returnAddress);
      ReadWord(found, &saved);
      WriteFrame(out, number++, returnAddress, "found by scanning");
      previous = found + 8;
      fp = saved;
    }
  }

  // The chain: kept in sKept, then in the ring sTail once that is full.
  size_t kept = 0;
  uint64_t walked = 0;
  const char* why = nullptr;
  bool stopped = true;  // at a bad frame pointer, rather than at the end
  for (;;) {
    if (fp == 0) {
      why = "ended at frame pointer 0 (the outermost frame)";
      stopped = false;
      break;
    }
    if (stack == nullptr || !stack->readable || fp < stack->start || fp + 8 > stack->end) {
      why = "outside the stack's mapping";
      break;
    }
    if ((fp & 3) != 0) {
      why = "not aligned";
      break;
    }
    if (fp < previous) {
      why = "below the previous frame";
      break;
    }
    uint32_t returnAddress = 0, saved = 0;
    ReadWord(fp + 4, &returnAddress);
    ReadWord(fp, &saved);
    if (returnAddress == 0) {
      why = "ended at return address 0 (the outermost frame)";
      stopped = false;
      break;
    }
    if (kept < kMaxKept) sKept[kept++] = returnAddress;
    else sTail[(walked - kMaxKept) % kTail] = returnAddress;
    walked++;
    previous = fp + 8;
    fp = saved;
  }

  WriteFolded(out, kept, number);
  if (walked > kept) {
    uint64_t tail = walked - kept < kTail ? walked - kept : kTail;
    uint64_t skipped = walked - kept - tail;
    if (skipped > 0) {
      out.Text("#").Decimal(number + kept).Text("-#").Decimal(number + kept + skipped - 1)
          .Text(": ").Decimal(skipped).Text(" frames not kept\n");
    }
    uint64_t firstTail = walked - tail;
    for (uint64_t k = 0; k < tail; k++) sKept[k] = sTail[(firstTail + k - kMaxKept) % kTail];
    WriteFolded(out, size_t(tail), number + firstTail);
  }
  out.Text("walk: ");
  if (stopped) {
    out.Text("stopped at frame pointer ").Hex(fp).Text(": ").Text(why);
    if (stack != nullptr && why[0] == 'o') out.Char(' ').Hex(stack->start).Char('-').Hex(stack->end);
  } else {
    out.Text(why);
  }
  out.Text(", ").Decimal(walked + number).Text(" frames").EndLine();
}

bool IsStackOverflow(uintptr_t address, uintptr_t sp) {
  // The fault lies near the stack pointer, in no readable mapping, and the
  // first readable mapping above it is close: the guard gap below a stack.
  uintptr_t distance = sp > address ? sp - address : address - sp;
  if (distance > 64 * 1024) return false;
  const Mapping* at = FindMapping(address);
  if (at != nullptr && at->readable) return false;
  for (size_t i = 0; i < MappingCount(); i++) {
    const Mapping& m = MappingAt(i);
    if (m.start <= address || !m.readable) continue;
    return m.start - address <= 2 * 1024 * 1024;
  }
  return false;
}

}  // namespace quenda::crash_reports
