// Runs test code in a forked child and collects how it died.
#include "testsupport/ChildProcess.h"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "failure/Assertions.h"

namespace quenda::testing {
namespace {

int sReportFd = -1;

void WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n <= 0) return;
    p += n;
    size -= size_t(n);
  }
}

// Async-signal-safe: records the fault address and the reason, then returns
// with the default action restored, so the faulting store runs again and the
// child dies of the signal. It aligns its own stack: a user-mode emulator
// may enter handlers on a stack aligned to 4 bytes only, where the address
// sanitizer's frame layout (which assumes the ABI's alignment) misplaces
// the handler's locals against their shadow and reports a bad access.
__attribute__((force_align_arg_pointer)) void OnSegv(int, siginfo_t* info, void*) {
  uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
  WriteAll(sReportFd, &address, sizeof address);
  const char* reason = gQndCrashReason ? gQndCrashReason : "(null)";
  WriteAll(sReportFd, reason, strlen(reason));
  close(sReportFd);
}

std::string ReadToEnd(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, size_t(n));
  }
  close(fd);
  return out;
}

// `text` without the warning the address sanitizer's allocator writes when it
// refuses a request as too large (sanitizer builds, which allocate through
// it): the program only sees the null pointer, as with our allocator.
std::string WithoutSanitizerAllocationWarnings(std::string text) {
  static const char kWarning[] = "==WARNING: AddressSanitizer failed to allocate ";
  for (size_t at; (at = text.find(kWarning)) != std::string::npos;) {
    size_t start = text.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    size_t end = text.find('\n', at);
    text.erase(start, end == std::string::npos ? std::string::npos : end + 1 - start);
  }
  return text;
}

}  // namespace

std::string WithoutEmulatorNotice(std::string text) {
  // Where 32-bit programs run under user-mode emulation, the emulator adds
  // this line when the program dies of a signal; the program never wrote it.
  static const char kNotice[] = "qemu: uncaught target signal ";
  size_t at = text.rfind(kNotice);
  if (at != std::string::npos && (at == 0 || text[at - 1] == '\n') &&
      text.find('\n', at) == text.size() - 1) {
    text.erase(at);
  }
  return text;
}

ChildResult RunInChild(const std::function<void()>& body) {
  int errPipe[2], reportPipe[2];
  if (pipe(errPipe) != 0 || pipe(reportPipe) != 0) return {};
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    close(errPipe[0]);
    close(reportPipe[0]);
    dup2(errPipe[1], STDERR_FILENO);
    close(errPipe[1]);
    sReportFd = reportPipe[1];
    struct sigaction action = {};
    action.sa_sigaction = OnSegv;
    action.sa_flags = SA_SIGINFO | SA_RESETHAND;
    sigaction(SIGSEGV, &action, nullptr);
    body();
    _exit(0);
  }
  close(errPipe[1]);
  close(reportPipe[1]);
  ChildResult result;
  result.standardError = WithoutSanitizerAllocationWarnings(WithoutEmulatorNotice(ReadToEnd(errPipe[0])));
  std::string report = ReadToEnd(reportPipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exited = WIFEXITED(status);
  result.exitCode = result.exited ? WEXITSTATUS(status) : -1;
  result.signaled = WIFSIGNALED(status);
  result.signal = result.signaled ? WTERMSIG(status) : 0;
  if (report.size() >= sizeof(uintptr_t)) {
    result.faulted = true;
    memcpy(&result.faultAddress, report.data(), sizeof(uintptr_t));
    result.crashReason = report.substr(sizeof(uintptr_t));
  }
  return result;
}

}  // namespace quenda::testing
