// The crash report's text, top to bottom: a header of "key: value" lines
// (program, version, build-id, engine, command line, ids, times, signal,
// reason), then the sections "[memory error]" (when guarded sampling tells
// what heap error the crash is), "[registers]", "[stack]", "[modules]" and
// "[allocator]"; the handler adds the count of suppressed crashes last.
// Nothing here allocates, locks or trusts memory it has not checked against
// the memory map.
#include "crash_reports/Report.h"

#include <fcntl.h>
#include <sys/ucontext.h>
#include <time.h>
#include <unistd.h>

#include "crash_reports/Modules.h"
#include "failure/Assertions.h"
#include "time/TimeStamp.h"

namespace quenda::crash_reports {
namespace {

constexpr int kMaxFrames = 64;
constexpr size_t kMaxReasonLength = 1024;
// The engine, found among the modules by its file name.
constexpr char kEngineLibraryName[] = "libbrel.so";

struct Named {
  int value;
  const char* name;
  const char* words;
};

constexpr Named kSignals[] = {
    {SIGSEGV, "SIGSEGV", "segmentation fault"}, {SIGBUS, "SIGBUS", "bus error"},
    {SIGILL, "SIGILL", "illegal instruction"},  {SIGFPE, "SIGFPE", "arithmetic exception"},
    {SIGABRT, "SIGABRT", "abort"},              {SIGTRAP, "SIGTRAP", "trace or breakpoint trap"},
    {SIGSYS, "SIGSYS", "bad system call"},
};

// si_code values that mean the same for every signal (the sender).
constexpr Named kSenderCodes[] = {
    {SI_USER, "SI_USER", "sent by kill"},
    {SI_KERNEL, "SI_KERNEL", "sent by the kernel"},
    {SI_QUEUE, "SI_QUEUE", "sent by sigqueue"},
    {SI_TIMER, "SI_TIMER", "timer expired"},
    {SI_MESGQ, "SI_MESGQ", "message queue state changed"},
    {SI_ASYNCIO, "SI_ASYNCIO", "asynchronous I/O completed"},
    {SI_SIGIO, "SI_SIGIO", "queued SIGIO"},
    {SI_TKILL, "SI_TKILL", "sent by tkill or tgkill"},
};

constexpr Named kSegvCodes[] = {
    {SEGV_MAPERR, "SEGV_MAPERR", "address not mapped"},
    {SEGV_ACCERR, "SEGV_ACCERR", "invalid permissions for mapped object"},
    {SEGV_BNDERR, "SEGV_BNDERR", "failed address bound checks"},
    {SEGV_PKUERR, "SEGV_PKUERR", "access denied by memory protection keys"},
};
constexpr Named kBusCodes[] = {
    {BUS_ADRALN, "BUS_ADRALN", "invalid address alignment"},
    {BUS_ADRERR, "BUS_ADRERR", "nonexistent physical address"},
    {BUS_OBJERR, "BUS_OBJERR", "object-specific hardware error"},
    {BUS_MCEERR_AR, "BUS_MCEERR_AR", "hardware memory error consumed"},
    {BUS_MCEERR_AO, "BUS_MCEERR_AO", "hardware memory error detected"},
};
constexpr Named kIllCodes[] = {
    {ILL_ILLOPC, "ILL_ILLOPC", "illegal opcode"},
    {ILL_ILLOPN, "ILL_ILLOPN", "illegal operand"},
    {ILL_ILLADR, "ILL_ILLADR", "illegal addressing mode"},
    {ILL_ILLTRP, "ILL_ILLTRP", "illegal trap"},
    {ILL_PRVOPC, "ILL_PRVOPC", "privileged opcode"},
    {ILL_PRVREG, "ILL_PRVREG", "privileged register"},
    {ILL_COPROC, "ILL_COPROC", "coprocessor error"},
    {ILL_BADSTK, "ILL_BADSTK", "internal stack error"},
};
constexpr Named kFpeCodes[] = {
    {FPE_INTDIV, "FPE_INTDIV", "integer divide by zero"},
    {FPE_INTOVF, "FPE_INTOVF", "integer overflow"},
    {FPE_FLTDIV, "FPE_FLTDIV", "floating-point divide by zero"},
    {FPE_FLTOVF, "FPE_FLTOVF", "floating-point overflow"},
    {FPE_FLTUND, "FPE_FLTUND", "floating-point underflow"},
    {FPE_FLTRES, "FPE_FLTRES", "floating-point inexact result"},
    {FPE_FLTINV, "FPE_FLTINV", "floating-point invalid operation"},
    {FPE_FLTSUB, "FPE_FLTSUB", "subscript out of range"},
};
constexpr Named kTrapCodes[] = {
    {TRAP_BRKPT, "TRAP_BRKPT", "process breakpoint"},
    {TRAP_TRACE, "TRAP_TRACE", "process trace trap"},
};
constexpr Named kSysCodes[] = {
    {1, "SYS_SECCOMP", "refused by the seccomp filter"},
};

template <size_t N>
const Named* Find(const Named (&table)[N], int value) {
  for (const Named& entry : table) {
    if (entry.value == value) return &entry;
  }
  return nullptr;
}

const Named* FindCode(int signal, int code) {
  if (code <= 0 || code == SI_KERNEL) return Find(kSenderCodes, code);
  switch (signal) {
    case SIGSEGV: return Find(kSegvCodes, code);
    case SIGBUS: return Find(kBusCodes, code);
    case SIGILL: return Find(kIllCodes, code);
    case SIGFPE: return Find(kFpeCodes, code);
    case SIGTRAP: return Find(kTrapCodes, code);
    case SIGSYS: return Find(kSysCodes, code);
    default: return nullptr;
  }
}

// Whether the kernel sent the signal for an instruction, with si_addr set.
bool IsFault(int signal, int code) {
  return code > 0 && code != SI_KERNEL &&
         (signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE ||
          signal == SIGTRAP);
}

// A text at an address not yet trusted: up to `limit` bytes, as far as it is
// mapped; control characters shown as '?'.
void WriteUntrustedText(ReportText& out, uintptr_t address, size_t limit) {
  for (size_t i = 0; i < limit; i++) {
    if ((i == 0 || ((address + i) & 4095) == 0) && !IsReadable(address + i, 1)) {
      out.Text("...(unreadable)");
      return;
    }
    char c = reinterpret_cast<const char*>(address)[i];
    if (c == '\0') return;
    out.Char(c >= ' ' && c != 127 ? c : '?');
  }
  out.Text("...");
}

void WriteFile(ReportText& out, const char* path, bool commandLine) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.Text("(unreadable)");
    return;
  }
  char buffer[512];
  bool startArgument = true;
  size_t total = 0;
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && total < 4096; i++, total++) {
      char c = buffer[i];
      if (!commandLine) {
        out.Char(c);
        continue;
      }
      // Each argument in single quotes, as a shell takes it back.
      if (startArgument) out.Text(total == 0 ? "'" : " '");
      startArgument = c == '\0';
      if (c == '\0') out.Char('\'');
      else if (c == '\'') out.Text("'\\''");
      else out.Char(c >= ' ' && c != 127 ? c : '?');
    }
  }
  close(fd);
  if (total >= 4096) out.Text(" ...");
}

void WriteBuildId(ReportText& out, const Module* module) {
  if (module == nullptr || module->buildIdSize == 0) out.Text("-");
  else out.HexBytes(module->buildId, module->buildIdSize);
}

// The allocator's checks crash in QND_CrashOOL(line, condition), which
// records no reason: its arguments are still on the stack. Built with a
// frame of its own (it starts with push %ebp) they are above ebp; built
// without, its crash sequence comes first and esp points at its return
// address, with the arguments above it.
struct CrashOOLFrame {
  bool inside = false;
  bool framed = false;
  uintptr_t returnAddress = 0;  // where the return address is
};

CrashOOLFrame FindCrashOOL(const mcontext_t& mc) {
  CrashOOLFrame frame;
  uintptr_t pc = uintptr_t(mc.gregs[REG_EIP]);
  uintptr_t entry = reinterpret_cast<uintptr_t>(&QND_CrashOOL);
  const Module* own = OwnModule();
  uintptr_t offset = 0;
  if (own == nullptr || FindSymbol(*own, pc - own->bias, &offset) == nullptr ||
      pc - offset != entry) {
    return frame;
  }
  uint32_t firstWord = 0;
  frame.inside = true;
  frame.framed = ReadWord(entry, &firstWord) && (firstWord & 0xff) == 0x55 && offset > 0;
  frame.returnAddress = frame.framed ? uintptr_t(mc.gregs[REG_EBP]) + 4 : uintptr_t(mc.gregs[REG_ESP]);
  return frame;
}

void WriteAllocatorCheckReason(ReportText& out, const mcontext_t& mc) {
  CrashOOLFrame frame = FindCrashOOL(mc);
  uint32_t line = 0, condition = 0;
  if (!frame.inside || !ReadWord(frame.returnAddress + 4, &line) ||
      !ReadWord(frame.returnAddress + 8, &condition)) {
    return;
  }
  out.Key("reason").Text("allocator check failed at line ").Decimal(line).Text(": ");
  WriteUntrustedText(out, condition, kMaxReasonLength);
  out.EndLine();
}

void WriteHeader(ReportText& out, const CrashMoment& moment, int signal,
                 const siginfo_t* info, const mcontext_t& mc) {
  out.Text("quenda crash report\n");
  char path[1024];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  out.Key("program").Text(length > 0 ? path : "(unknown)", length > 0 ? size_t(length) : 9)
      .EndLine();
  out.Key("version").Text(QUENDA_VERSION).EndLine();
  out.Key("build-id");
  WriteBuildId(out, OwnModule());
  out.EndLine();
  out.Key("engine");
  const Module* engine = nullptr;
  for (size_t i = 0; i < ModuleCount() && engine == nullptr; i++) {
    if (TextEquals(BaseName(ModuleAt(i).path), kEngineLibraryName)) engine = &ModuleAt(i);
  }
  out.Text(engine != nullptr ? engine->path : "(not loaded)").EndLine();
  out.Key("command line");
  WriteFile(out, "/proc/self/cmdline", true);
  out.EndLine();
  out.Key("pid").Decimal(uint64_t(getpid())).EndLine();
  out.Key("tid").Decimal(uint64_t(gettid())).EndLine();

  CivilTime t = ToCivilTime(moment.wallSeconds);
  auto two = [&](int v) { out.Char(char('0' + v / 10)).Char(char('0' + v % 10)); };
  out.Key("time").Decimal(uint64_t(t.year)).Char('-');
  two(t.month);
  out.Char('-');
  two(t.day);
  out.Char('T');
  two(t.hour);
  out.Char(':');
  two(t.minute);
  out.Char(':');
  two(t.second);
  out.Text("Z").EndLine();
  int64_t sinceStart = TimeStamp::Now() - sInitialStamp;
  out.Key("time since start-up").Decimal(uint64_t(sinceStart / 1000000000)).Char('.');
  int64_t micro = (sinceStart % 1000000000) / 1000;
  for (int64_t scale = 100000; scale > 0; scale /= 10) out.Char(char('0' + (micro / scale) % 10));
  out.Text(" s").EndLine();

  const Named* name = Find(kSignals, signal);
  out.Key("signal").Text(name != nullptr ? name->name : "signal").Text(" (").Decimal(uint64_t(signal))
      .Text(")").EndLine();
  const Named* code = FindCode(signal, info->si_code);
  out.Key("code");
  if (code != nullptr) out.Text(code->name).Text(" (");
  out.SignedDecimal(info->si_code);
  if (code != nullptr) out.Text("): ").Text(code->words);
  out.EndLine();
  if (IsFault(signal, info->si_code)) {
    out.Key("fault address").Hex(reinterpret_cast<uintptr_t>(info->si_addr)).EndLine();
  } else if (info->si_code <= 0) {
    out.Key("sender pid").Decimal(uint64_t(info->si_pid)).EndLine();
  }
  const char* reason = gQndCrashReason;
  if (reason != nullptr) {
    out.Key("reason");
    WriteUntrustedText(out, reinterpret_cast<uintptr_t>(reason), kMaxReasonLength);
    out.EndLine();
  } else {
    WriteAllocatorCheckReason(out, mc);
  }
  out.EndLine();
}

void WriteRegisters(ReportText& out, const mcontext_t& mc) {
  static const struct {
    const char* name;
    int index;
  } kRegisters[] = {{"eip", REG_EIP}, {"esp", REG_ESP}, {"ebp", REG_EBP}, {"eax", REG_EAX},
                    {"ebx", REG_EBX}, {"ecx", REG_ECX}, {"edx", REG_EDX}, {"esi", REG_ESI},
                    {"edi", REG_EDI}, {"eflags", REG_EFL}};
  out.Text("[registers]\n");
  for (const auto& r : kRegisters) out.Key(r.name).Hex(uint32_t(mc.gregs[r.index])).EndLine();
  out.EndLine();
}

// The frame-pointer chain from the crashed context. Each frame pointer must
// lie in the stack's mapping (the one holding esp, else ebp), above the one
// before, and be aligned; the walk stops at the first that is not, and says
// why.
void WriteStack(ReportText& out, const mcontext_t& mc) {
  out.Text("[stack]\n");
  uintptr_t pc = uintptr_t(mc.gregs[REG_EIP]);
  uintptr_t sp = uintptr_t(mc.gregs[REG_ESP]);
  uintptr_t fp = uintptr_t(mc.gregs[REG_EBP]);
  WriteFrame(out, 0, pc);
  const Mapping* stack = FindMapping(sp);
  if (stack == nullptr || !stack->readable) stack = FindMapping(fp);
  uintptr_t previous = sp;
  int number = 1;
  // The one crash site that may have no frame of its own: then its caller
  // is at esp, and ebp is still the caller's.
  CrashOOLFrame crashOOL = FindCrashOOL(mc);
  uint32_t caller = 0;
  if (crashOOL.inside && !crashOOL.framed && ReadWord(sp, &caller)) {
    WriteFrame(out, number++, caller);
  }
  for (;; number++) {
    if (number == kMaxFrames) {
      out.Text("walk: stopped after ").Decimal(kMaxFrames).Text(" frames\n");
      break;
    }
    if (fp == 0) {
      out.Text("walk: ended at frame pointer 0 (the outermost frame)\n");
      break;
    }
    if (stack == nullptr || !stack->readable || fp < stack->start || fp + 8 > stack->end) {
      out.Text("walk: stopped at frame pointer ").Hex(fp).Text(": outside the stack's mapping");
      if (stack != nullptr) out.Char(' ').Hex(stack->start).Char('-').Hex(stack->end);
      out.EndLine();
      break;
    }
    if ((fp & 3) != 0) {
      out.Text("walk: stopped at frame pointer ").Hex(fp).Text(": not aligned\n");
      break;
    }
    if (fp < previous) {
      out.Text("walk: stopped at frame pointer ").Hex(fp).Text(": below the previous frame\n");
      break;
    }
    const uint32_t* frame = reinterpret_cast<const uint32_t*>(fp);
    uintptr_t returnAddress = frame[1];
    if (returnAddress == 0) {
      out.Text("walk: ended at return address 0 (the outermost frame)\n");
      break;
    }
    WriteFrame(out, number, returnAddress);
    previous = fp + 8;
    fp = frame[0];
  }
  out.EndLine();
}

void WriteModules(ReportText& out) {
  out.Text("[modules]\n");
  out.Text("# load address, size, build-id, path\n");
  for (size_t i = 0; i < ModuleCount(); i++) {
    const Module& m = ModuleAt(i);
    out.Hex(m.start).Char(' ').Hex(m.end - m.start).Char(' ');
    WriteBuildId(out, &m);
    out.Char(' ').Text(m.path).EndLine();
  }
  out.EndLine();
}

}  // namespace

// "#N 0xPC module+0xOFFSET symbol+0xOFFSET"; the module offset is the
// file address addr2line takes. A return address is looked up one byte
// back, inside the call that it follows.
void WriteFrame(ReportText& out, int number, uintptr_t pc) {
  out.Char('#').Decimal(uint64_t(number)).Char(' ').Hex(pc).Char(' ');
  const Module* module = FindModule(pc);
  if (module == nullptr) {
    out.Text("? ?\n");
    return;
  }
  uintptr_t address = pc - module->bias;
  out.Text(BaseName(module->path)).Char('+').Hex(address, 1).Char(' ');
  uintptr_t offset = 0;
  uintptr_t lookup = number > 0 ? address - 1 : address;
  const char* symbol = FindSymbol(*module, lookup, &offset);
  if (symbol == nullptr) {
    out.Text("?\n");
    return;
  }
  out.Text(symbol).Char('+').Hex(offset + (address - lookup), 1).EndLine();
}

CivilTime ToCivilTime(int64_t seconds) {
  // Days to a proleptic Gregorian date (the eras of 400 years method).
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  if (rest < 0) rest += 86400, days--;
  days += 719468;
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  int64_t dayOfEra = days - era * 146097;
  int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  int64_t mp = (5 * dayOfYear + 2) / 153;
  CivilTime t;
  t.day = int(dayOfYear - (153 * mp + 2) / 5 + 1);
  t.month = int(mp < 10 ? mp + 3 : mp - 9);
  t.year = int(yearOfEra + era * 400 + (t.month <= 2 ? 1 : 0));
  t.hour = int(rest / 3600);
  t.minute = int(rest / 60 % 60);
  t.second = int(rest % 60);
  return t;
}

void WriteReport(ReportText& out, const CrashMoment& moment, int signal, const siginfo_t* info,
                 const void* context) {
  const mcontext_t& mc = static_cast<const ucontext_t*>(context)->uc_mcontext;
  if (!ReadMemoryMap()) out.Text("(note: /proc/self/maps could not be read)\n");
  WriteHeader(out, moment, signal, info, mc);
  WriteMemoryError(out, info, context);
  WriteRegisters(out, mc);
  out.Flush();
  WriteStack(out, mc);
  out.Flush();
  WriteModules(out);
  out.Flush();
  WriteAllocatorFigures(out);
  out.Flush();
}

void WriteSuppressedCount(ReportText& out, unsigned count) {
  out.Key("suppressed crashes").Decimal(count).EndLine();
  out.Flush();
}

}  // namespace quenda::crash_reports
