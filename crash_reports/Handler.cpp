// Turning crash reports on, and the crash handler: the first crashing
// thread gathers every thread's registers and writes the report (one
// compare-and-swap decides which), any other waits for it; one line on
// standard error says where the report went; then the disposition that was
// there before ours is put back and the signal runs its course as if no
// report had been written.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "crash_reports/CoreFile.h"
#include "crash_reports/CrashReports.h"
#include "crash_reports/Modules.h"
#include "crash_reports/Report.h"
#include "crash_reports/Threads.h"

namespace quenda::crash_reports {
namespace {

constexpr int kCaughtSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
constexpr size_t kCaughtCount = sizeof kCaughtSignals / sizeof kCaughtSignals[0];

// Longest folder path kept: the file name must still fit in a path.
constexpr size_t kMaxDirectoryLength = 960;

// The report folder, absolute. A new folder is copied into the buffer not
// in use and then published through sDirectory, so that a crash never reads
// a half-written path. Null while reports are off.
char sDirectoryBuffers[2][kMaxDirectoryLength + 1];
const char* sDirectory = nullptr;

// Whether the report shows the command line's arguments (read when reports
// are turned on).
bool sShowArguments = false;
// Whether a core file is written beside the report (read then too).
bool sWriteCore = true;

// Set once, by the thread that turns reports on first; sPrevious[i] is the
// disposition of kCaughtSignals[i] that ours replaced.
bool sInstalled = false;
struct sigaction sPrevious[kCaughtCount];

// The main thread's alternate signal stack (the thread that turns reports
// on), so that its stack overflowing can still be reported.
constexpr size_t kAlternateStackSize = 64 * 1024;
alignas(16) char sAlternateStack[kAlternateStackSize];

// The crash in progress: sWriter is the thread id of the one thread that
// writes the report (0 until a crash), set by compare-and-swap; sWriterSignal
// its signal; sFinished 1 once its report is closed; sSuppressed counts the
// crashes that arrived meanwhile.
pid_t sWriter = 0;
int sWriterSignal = 0;
int sFinished = 0;
unsigned sSuppressed = 0;

// How long another crashing thread waits for the writer: 3000 × 10 ms.
constexpr int kWaitSteps = 3000;

const struct sigaction* PreviousFor(int signal) {
  for (size_t i = 0; i < kCaughtCount; i++) {
    if (kCaughtSignals[i] == signal) return &sPrevious[i];
  }
  return nullptr;
}

void RaiseInThisThread(int signal) { syscall(SYS_tgkill, getpid(), gettid(), signal); }

// Ends the process by `signal` at once: its default action, unblocked.
[[noreturn]] void DieBy(int signal) {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigaction(signal, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  RaiseInThisThread(signal);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  _exit(128 + signal);
}

// Puts back the disposition ours replaced and lets the signal happen again:
// a fault of an instruction recurs when the handler returns; a signal that
// was sent, or whose instruction does not repeat (int3, a refused system
// call, abort's own raise), is sent again to this thread, pending until
// the handler returns.
void ResumeCrash(int signal, const siginfo_t* info) {
  if (const struct sigaction* previous = PreviousFor(signal)) sigaction(signal, previous, nullptr);
  if (info->si_code <= 0 || signal == SIGABRT || signal == SIGTRAP || signal == SIGSYS) {
    RaiseInThisThread(signal);
  }
}

// A small path builder for the report's name.
struct PathText {
  char text[kMaxDirectoryLength + 64];
  size_t length = 0;
  void Add(const char* s) {
    while (*s != '\0' && length + 1 < sizeof text) text[length++] = *s++;
    text[length] = '\0';
  }
  void AddNumber(uint64_t value, int digits) {
    char reversed[20];
    int n = 0;
    do {
      reversed[n++] = char('0' + value % 10);
      value /= 10;
    } while (value != 0 || n < digits);
    while (n > 0 && length + 1 < sizeof text) text[length++] = reversed[--n];
    text[length] = '\0';
  }
};

void WriteToStandardError(const char* a, const char* b, const char* c, const char* d) {
  const char* const parts[] = {a, b, c, d};
  for (const char* s : parts) {
    for (size_t left = strlen(s); left > 0;) {
      ssize_t n = write(STDERR_FILENO, s, left);
      if (n <= 0) return;
      s += n;
      left -= size_t(n);
    }
  }
}

// The core file beside the report, named like it with ".core"; the report
// says its name and size, or why there is none. A core that could not be
// written whole is removed.
void WriteCore(ReportText& out, const PathText& reportPath, int signal, const siginfo_t* info,
               PathText* corePath) {
  out.Key("core");
  if (!sWriteCore) {
    out.Text("off (").Text(kCrashReportCoreVariable).Text("=0)").EndLine();
    return;
  }
  corePath->length = 0;
  corePath->Add(reportPath.text);
  corePath->length -= 4;  // ".txt"
  corePath->text[corePath->length] = '\0';
  corePath->Add(".core");
  int fd = open(corePath->text, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  uint64_t size = 0;
  int error = fd < 0 ? errno : WriteCoreFile(fd, signal, info, sShowArguments, &size);
  if (fd >= 0 && close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  if (error == 0) {
    out.Text(corePath->text + (TextLength(reportPath.text) - TextLength(BaseName(reportPath.text))))
        .Text(", ").Decimal(size).Text(" bytes").EndLine();
    return;
  }
  if (fd >= 0) unlink(corePath->text);
  corePath->length = 0;
  const char* why = strerrordesc_np(error);
  out.Text("not written (").Text(why != nullptr ? why : "error").Text(")").EndLine();
}

// DIR/quenda-crash-YYYYMMDDTHHMMSSZ-PID.txt, created new (never replacing a
// file) and readable by the user alone. SIGXFSZ is ignored meanwhile, so
// that a file-size limit shows as a failed write and not as another death.
void WriteReportFile(int signal, const siginfo_t* info, const void* context) {
  timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  CrashMoment moment = {int64_t(now.tv_sec), int64_t(now.tv_nsec), sShowArguments};
  CivilTime t = ToCivilTime(moment.wallSeconds);
  PathText path;
  path.Add(__atomic_load_n(&sDirectory, __ATOMIC_ACQUIRE));
  path.Add("/quenda-crash-");
  path.AddNumber(uint64_t(t.year), 4);
  path.AddNumber(uint64_t(t.month), 2);
  path.AddNumber(uint64_t(t.day), 2);
  path.Add("T");
  path.AddNumber(uint64_t(t.hour), 2);
  path.AddNumber(uint64_t(t.minute), 2);
  path.AddNumber(uint64_t(t.second), 2);
  path.Add("Z-");
  path.AddNumber(uint64_t(getpid()), 1);
  path.Add(".txt");

  struct sigaction ignore = {}, savedFileSize = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &savedFileSize);
  int error = 0;
  PathText corePath;
  int fd = open(path.text, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = errno;
  } else {
    ReportText out(fd);
    WriteReport(out, moment, signal, info, context);
    WriteSuppressedCount(out, __atomic_load_n(&sSuppressed, __ATOMIC_RELAXED));
    if (out.error() == 0) WriteCore(out, path, signal, info, &corePath);
    out.Flush();
    error = out.error();
    if (close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  }
  sigaction(SIGXFSZ, &savedFileSize, nullptr);
  if (error == 0) {
    WriteToStandardError("quenda: crash report written to ", path.text, "", "");
    if (corePath.length > 0) WriteToStandardError(" (core ", corePath.text, ")", "");
    WriteToStandardError("\n", "", "", "");
  } else {
    const char* why = strerrordesc_np(error);
    WriteToStandardError("quenda: the crash report could not be written to ", path.text, ": ",
                         why != nullptr ? why : "error");
    WriteToStandardError("\n", "", "", "");
  }
}

// The handler. It aligns its own stack: a user-mode emulator may enter
// handlers on a stack aligned to 4 bytes only.
__attribute__((force_align_arg_pointer)) void OnCrash(int signal, siginfo_t* info,
                                                      void* context) {
  int savedErrno = errno;
  pid_t self = gettid();
  pid_t writer = 0;
  if (__atomic_compare_exchange_n(&sWriter, &writer, self, false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE)) {
    sWriterSignal = signal;
    GatherThreads(static_cast<const ucontext_t*>(context));
    WriteReportFile(signal, info, context);
    __atomic_store_n(&sFinished, 1, __ATOMIC_RELEASE);
    ReleaseThreads();
  } else if (writer == self && __atomic_load_n(&sFinished, __ATOMIC_ACQUIRE) == 0) {
    // A fault while this thread writes the report: the report ends here.
    DieBy(sWriterSignal);
  } else {
    __atomic_add_fetch(&sSuppressed, 1, __ATOMIC_RELAXED);
    KeepCrashedContext(static_cast<const ucontext_t*>(context));
    for (int i = 0; i < kWaitSteps && __atomic_load_n(&sFinished, __ATOMIC_ACQUIRE) == 0; i++) {
      timespec step = {0, 10 * 1000 * 1000};
      nanosleep(&step, nullptr);
    }
  }
  ResumeCrash(signal, info);
  errno = savedErrno;
}

void InstallHandler() {
  stack_t current = {};
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
    stack_t alternate = {};
    alternate.ss_sp = sAlternateStack;
    alternate.ss_size = sizeof sAlternateStack;
    sigaltstack(&alternate, nullptr);
  }
  struct sigaction action = {};
  action.sa_sigaction = OnCrash;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < kCaughtCount; i++) sigaction(kCaughtSignals[i], &action, &sPrevious[i]);
}

}  // namespace
}  // namespace quenda::crash_reports

using namespace quenda::crash_reports;

extern "C" bool qnd_enable_crash_reports(const char* dir) {
  if (dir == nullptr || dir[0] == '\0') return false;
  struct stat status;
  if (stat(dir, &status) != 0 || !S_ISDIR(status.st_mode)) return false;
  const char* current = __atomic_load_n(&sDirectory, __ATOMIC_ACQUIRE);
  char* buffer = current == sDirectoryBuffers[0] ? sDirectoryBuffers[1] : sDirectoryBuffers[0];
  size_t length = 0;
  // Relative to the folder of the moment: the process may change folders.
  if (dir[0] != '/') {
    if (getcwd(buffer, kMaxDirectoryLength) == nullptr) return false;
    length = strlen(buffer);
    buffer[length++] = '/';
  }
  size_t dirLength = strlen(dir);
  if (length + dirLength > kMaxDirectoryLength) return false;
  memcpy(buffer + length, dir, dirLength + 1);
  __atomic_store_n(&sDirectory, buffer, __ATOMIC_RELEASE);
  const char* arguments = getenv(quenda::kCrashReportArgumentsVariable);
  sShowArguments = arguments != nullptr && strcmp(arguments, "1") == 0;
  const char* core = getenv(quenda::kCrashReportCoreVariable);
  sWriteCore = core == nullptr || strcmp(core, "0") != 0;
  if (!sInstalled) {
    sInstalled = true;
    InstallHandler();
  }
  return true;
}

namespace quenda {

void EnableCrashReportsFromEnvironment() {
  const char* dir = getenv(kCrashReportsVariable);
  if (dir == nullptr || dir[0] == '\0') return;
  if (!qnd_enable_crash_reports(dir)) {
    fprintf(stderr, "quenda: %s='%s' is not a folder; crash reports are off\n",
            kCrashReportsVariable, dir);
  }
}

}  // namespace quenda
