// The crash report's text, top to bottom: a header of "key: value" lines
// (program, version, build-id, engine, command line, ids, times, signal,
// every explanation the process left), then the sections "[system]",
// "[memory error]" (when guarded sampling tells what heap error the crash
// is), "[registers]" and "[stack]" of the crashing thread, "[threads]" and one
// "[thread TID]" for each other thread, "[modules]" and "[allocator]"; the
// handler adds the count of suppressed crashes and the core file last.
// Nothing here allocates, locks or trusts memory it has not checked against
// the memory map.
#include "crash_reports/Report.h"

#include <fcntl.h>
#include <sys/ucontext.h>
#include <time.h>
#include <unistd.h>

#include "crash_reports/Modules.h"
#include "crash_reports/Threads.h"
#include "failure/Assertions.h"
#include "failure/CrashExplanations.h"
#include "time/TimeStamp.h"

namespace quenda::crash_reports {
namespace {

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

// The program's path and the number of its arguments; the arguments too,
// each in single quotes as a shell takes it back, when asked for.
void WriteCommandLine(ReportText& out, bool showArguments) {
  int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.Text("(unreadable)");
    return;
  }
  char buffer[512];
  bool startArgument = true;
  size_t total = 0, arguments = 0;
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; i++, total++) {
      char c = buffer[i];
      bool shown = arguments == 0 || (showArguments && total < 4096);
      if (startArgument && shown) out.Text(total == 0 ? "'" : " '");
      startArgument = c == '\0';
      if (!shown) {
        if (c == '\0') arguments++;
        continue;
      }
      if (c == '\0') out.Char('\'');
      else if (c == '\'') out.Text("'\\''");
      else out.Char(c >= ' ' && c != 127 ? c : '?');
      if (c == '\0') arguments++;
    }
  }
  close(fd);
  if (showArguments && total >= 4096) out.Text(" ...");
  if (!showArguments && arguments > 0) {
    out.Text(" and ").Decimal(arguments - 1).Text(arguments == 2 ? " argument" : " arguments");
  }
}

void WriteBuildId(ReportText& out, const Module* module) {
  if (module == nullptr || module->buildIdSize == 0) out.Text("-");
  else out.HexBytes(module->buildId, module->buildIdSize);
}

// A check that recorded no site of its own (one of the engine's, which
// calls QND_CrashOOL directly) left its arguments on the stack. Built with
// a frame of its own (QND_CrashOOL starts with push %ebp) they are above
// ebp; built without, its crash sequence comes first and esp points at its
// return address, with the arguments above it.
void WriteCrashOOLArguments(ReportText& out, const mcontext_t& mc) {
  uintptr_t pc = uintptr_t(mc.gregs[REG_EIP]);
  uintptr_t entry = reinterpret_cast<uintptr_t>(&QND_CrashOOL);
  const Module* own = OwnModule();
  uintptr_t offset = 0;
  if (own == nullptr || FindSymbol(*own, pc - own->bias, &offset) == nullptr ||
      pc - offset != entry) {
    return;
  }
  uint32_t firstWord = 0;
  bool framed = ReadWord(entry, &firstWord) && (firstWord & 0xff) == 0x55 && offset > 0;
  uintptr_t returnAddress = framed ? uintptr_t(mc.gregs[REG_EBP]) + 4 : uintptr_t(mc.gregs[REG_ESP]);
  uint32_t number = 0, condition = 0;
  if (!ReadWord(returnAddress + 4, &number) || !ReadWord(returnAddress + 8, &condition)) return;
  out.Key("failed check");
  WriteUntrustedText(out, condition, kMaxReasonLength);
  out.Text(" (check number ").Decimal(number).Text(")").EndLine();
}

// Every explanation the process left: the reason literal, the formatted
// explanation, the message of qndalloc_abort (an out-of-memory report, or
// that abort was called), and a failed allocator check.
void WriteExplanations(ReportText& out, const mcontext_t& mc) {
  const struct {
    const char* key;
    const char* text;
  } kTexts[] = {{"reason", gQndCrashReason},
                {"explanation", FormattedCrashExplanation()},
                {"abort message", AbortMessage()}};
  for (const auto& t : kTexts) {
    if (t.text == nullptr) continue;
    out.Key(t.key);
    WriteUntrustedText(out, reinterpret_cast<uintptr_t>(t.text), kMaxReasonLength);
    out.EndLine();
  }
  if (!WriteFailedAllocatorCheck(out)) WriteCrashOOLArguments(out, mc);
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
  WriteCommandLine(out, moment.showArguments);
  out.EndLine();
  out.Key("pid").Decimal(uint64_t(getpid())).EndLine();
  out.Key("tid").Decimal(uint64_t(gettid())).EndLine();
  out.Key("threads").Decimal(ThreadCount()).EndLine();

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
    uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
    out.Key("fault address").Hex(address).EndLine();
    if ((signal == SIGSEGV || signal == SIGBUS) &&
        IsStackOverflow(address, uintptr_t(mc.gregs[REG_ESP]))) {
      out.Key("cause").Text("stack overflow (the fault is in the guard below the stack)")
          .EndLine();
    }
  } else if (info->si_code <= 0) {
    out.Key("sender pid").Decimal(uint64_t(info->si_pid)).EndLine();
  }
  WriteExplanations(out, mc);
  out.EndLine();
}

void WriteRegisters(ReportText& out, const greg_t* registers, bool oneLine) {
  static const struct {
    const char* name;
    int index;
  } kRegisters[] = {{"eip", REG_EIP}, {"esp", REG_ESP}, {"ebp", REG_EBP}, {"eax", REG_EAX},
                    {"ebx", REG_EBX}, {"ecx", REG_ECX}, {"edx", REG_EDX}, {"esi", REG_ESI},
                    {"edi", REG_EDI}, {"eflags", REG_EFL}};
  if (oneLine) out.Text("registers:");
  for (const auto& r : kRegisters) {
    if (oneLine) out.Char(' ').Text(r.name).Char(' ').Hex(uint32_t(registers[r.index]));
    else out.Key(r.name).Hex(uint32_t(registers[r.index])).EndLine();
  }
  if (oneLine) out.EndLine();
}

// "[threads]": one line a thread, the crashing one first; then a section
// of each other thread with its registers on one line and its frames.
void WriteThreads(ReportText& out) {
  static const char* const kStates[] = {"crashed", "crashed too", "", "not answering"};
  out.Text("[threads]\n");
  out.Text("# tid, name, state\n");
  for (size_t i = 0; i < ThreadCount(); i++) {
    const ThreadRecord& thread = ThreadAt(i);
    out.Decimal(uint64_t(thread.tid)).Text(" \"").Text(thread.name).Char('"');
    const char* state = kStates[int(thread.state)];
    if (state[0] != '\0') out.Char(' ').Text(state);
    out.EndLine();
  }
  out.EndLine();
  out.Flush();
  for (size_t i = 1; i < ThreadCount(); i++) {
    const ThreadRecord& thread = ThreadAt(i);
    out.Text("[thread ").Decimal(uint64_t(thread.tid)).Text(" \"").Text(thread.name).Text("\"");
    const char* state = kStates[int(thread.state)];
    if (state[0] != '\0') out.Char(' ').Text(state);
    out.Text("]\n");
    if (thread.state != ThreadState::kNotAnswering) {
      WriteRegisters(out, thread.registers, true);
      WriteFrames(out, thread.registers);
    }
    out.EndLine();
    out.Flush();
  }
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

void WriteUntrustedText(ReportText& out, uintptr_t address, size_t limit) {
  size_t lineBreaks = 0;  // held back: trailing ones are dropped
  for (size_t i = 0; i < limit; i++) {
    if ((i == 0 || ((address + i) & 4095) == 0) && !IsReadable(address + i, 1)) {
      out.Text("...(unreadable)");
      return;
    }
    char c = reinterpret_cast<const char*>(address)[i];
    if (c == '\0') return;
    if (c == '\n') {
      lineBreaks++;
      continue;
    }
    for (; lineBreaks > 0; lineBreaks--) out.Char('?');
    out.Char(c >= ' ' && c != 127 ? c : '?');
  }
  out.Text("...");
}

void WriteReport(ReportText& out, const CrashMoment& moment, int signal, const siginfo_t* info,
                 const void* context) {
  const mcontext_t& mc = static_cast<const ucontext_t*>(context)->uc_mcontext;
  if (!ReadMemoryMap()) out.Text("(note: /proc/self/maps could not be read)\n");
  WriteHeader(out, moment, signal, info, mc);
  WriteSystem(out);
  out.Flush();
  WriteMemoryError(out, info, context);
  out.Flush();
  out.Text("[registers]\n");
  WriteRegisters(out, mc.gregs, false);
  out.EndLine();
  out.Flush();
  out.Text("[stack]\n");
  WriteFrames(out, mc.gregs);
  out.EndLine();
  out.Flush();
  WriteThreads(out);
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
