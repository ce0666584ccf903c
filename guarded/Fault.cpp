// Telling what happened: the description of a heap error the sampler
// caught (a fault in the pool, or a release it refused), and the handler of
// SIGSEGV and SIGBUS that writes it to standard error and hands the signal
// on to the disposition before it. Nothing here allocates or locks: it runs
// while the process crashes.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/ucontext.h>
#include <unistd.h>

#include "guarded/GuardedInternal.h"
#include "guarded/GuardedSampling.h"
#include "stackwalk/SelfMaps.h"
#include "stackwalk/StackWalk.h"

namespace quenda::guarded {
namespace {

constexpr int kHandledSignals[] = {SIGSEGV, SIGBUS};
struct sigaction sPrevious[2];
int sDescribed = 0;
// Set when the fault being described has been counted among the errors.
int sCounted = 0;

// Text through the sink, numbers formatted without the C library.
struct Out {
  const DescriptionSink& sink;
  Out& Text(const char* s) {
    sink.text(sink.cookie, s, strlen(s));
    return *this;
  }
  Out& Decimal(uint64_t v) {
    char digits[21];
    int n = 0;
    do {
      digits[20 - ++n] = char('0' + v % 10);
      v /= 10;
    } while (v != 0);
    sink.text(sink.cookie, digits + 20 - n, size_t(n));
    return *this;
  }
  // "1 byte", "N bytes".
  Out& Bytes(uint64_t n) { return Decimal(n).Text(n == 1 ? " byte" : " bytes"); }
  Out& Hex(uintptr_t v) {
    char digits[10] = {'0', 'x'};
    for (int i = 0; i < 8; i++) digits[9 - i] = "0123456789abcdef"[(v >> (4 * i)) & 15];
    sink.text(sink.cookie, digits, 10);
    return *this;
  }
  // Frames are numbered from 0 when the first is where the thread stood (a
  // crashed context), from 1 when every one is a return address.
  void Stack(const char* title, pid_t thread, const uintptr_t* pcs, unsigned depth, int first = 1) {
    Text(title).Text(" by thread ").Decimal(uint64_t(thread)).Text(":\n");
    for (unsigned i = 0; i < depth; i++) sink.frame(sink.cookie, first + int(i), pcs[i]);
    if (depth == 0) Text("(no frames)\n");
  }
};

bool InPool(uintptr_t address) { return address - guarded_pool_start < guarded_pool_size; }

// The faulting code and its callers, from the crashed context: the walk
// stays inside the mapping of the crashed stack.
unsigned AccessStack(const void* context, uintptr_t* pcs) {
  const mcontext_t& mc = static_cast<const ucontext_t*>(context)->uc_mcontext;
  pcs[0] = uintptr_t(mc.gregs[REG_EIP]);
  unsigned depth = 1;
  uintptr_t low = 0, high = 0;
  if (!FindSelfMapping(uintptr_t(mc.gregs[REG_ESP]), &low, &high)) return depth;
  uintptr_t fp = uintptr_t(mc.gregs[REG_EBP]);
  uintptr_t previous = uintptr_t(mc.gregs[REG_ESP]);
  while (depth < kMaxFrames && fp >= low && fp + 8 <= high && fp >= previous && (fp & 3) == 0) {
    const uintptr_t* frame = reinterpret_cast<const uintptr_t*>(fp);
    if (frame[1] == 0) break;
    pcs[depth++] = frame[1];
    previous = fp + 8;
    fp = frame[0];
  }
  return depth;
}

void DescribeBlock(Out& out, const Slot& slot, bool released) {
  out.Text("block: ").Hex(slot.block).Text(", ").Bytes(slot.size).Text(", ")
      .Text(released ? "released\n" : "live\n");
}

void DescribeHistory(Out& out, const Slot& slot) {
  out.Stack("allocated", slot.allocThread, slot.allocStack, slot.allocDepth);
  if (slot.state == SlotState::kReleased) {
    out.Stack("released", slot.releaseThread, slot.releaseStack, slot.releaseDepth);
  }
}

void DescribeRefused(Out& out) {
  const RefusedRelease& r = sRefused;
  bool twice = RefusedError() == ReleaseError::kDouble;
  out.Text("kind: ").Text(twice ? "double release\n" : "invalid release\n");
  out.Text("accessed address: ").Hex(r.address).Text("\n");
  const Slot* slot = r.slot < sSampler.slotCount ? &sSampler.slots[r.slot] : nullptr;
  if (slot != nullptr && slot->state != SlotState::kUnused) {
    DescribeBlock(out, *slot, slot->state == SlotState::kReleased);
    if (!twice) {
      out.Text("where: ");
      if (r.address < slot->block) {
        out.Bytes(slot->block - r.address).Text(" before the block's start\n");
      } else {
        out.Bytes(r.address - slot->block).Text(" into the block\n");
      }
    }
  }
  out.Stack(twice ? "released again" : "release asked", r.thread, r.stack, r.depth);
  if (slot != nullptr && slot->state != SlotState::kUnused) DescribeHistory(out, *slot);
}

void DescribeFault(Out& out, uintptr_t address, const void* context) {
  const mcontext_t& mc = static_cast<const ucontext_t*>(context)->uc_mcontext;
  unsigned index = NearestSlot(address);
  const Slot* slot = index < sSampler.slotCount ? &sSampler.slots[index] : nullptr;
  bool onSlotPage = ((address - sSampler.pool) / pagesize) % 2 == 1;
  // The page-fault error code's bit 1 tells a write from a read. The kernel
  // sets the trap number 14 with it; a user-mode emulator may leave the
  // trap number unset but fill the code (its user-mode bit 2 then set).
  uint32_t error = uint32_t(mc.gregs[REG_ERR]);
  bool known = mc.gregs[REG_TRAPNO] == 14 || (error & 4) != 0;
  const char* access = !known ? "unknown" : (error & 2) != 0 ? "write" : "read";
  out.Text("kind: ");
  if (slot == nullptr || (onSlotPage && slot->state != SlotState::kReleased)) {
    out.Text("an access to the guarded pool that no block explains\n");
    slot = nullptr;
  } else if (slot->state == SlotState::kReleased && onSlotPage) {
    out.Text("use after release\n");
  } else if (address >= slot->block + slot->size) {
    out.Text("past the end of a ").Text(slot->state == SlotState::kLive ? "live" : "released")
        .Text(" block\n");
  } else {
    out.Text("before the start of a ").Text(slot->state == SlotState::kLive ? "live" : "released")
        .Text(" block\n");
  }
  out.Text("access: ").Text(access).Text("\n");
  out.Text("accessed address: ").Hex(address).Text("\n");
  if (slot != nullptr) {
    DescribeBlock(out, *slot, slot->state == SlotState::kReleased);
    out.Text("where: ");
    if (address < slot->block) {
      out.Bytes(slot->block - address).Text(" before the block's start\n");
    } else if (address >= slot->block + slot->size) {
      out.Bytes(address - (slot->block + slot->size) + 1).Text(" past the block's end (offset ")
          .Decimal(address - slot->block).Text(")\n");
    } else {
      out.Text("offset ").Decimal(address - slot->block).Text(" inside the block\n");
    }
  }
  uintptr_t pcs[kMaxFrames];
  unsigned depth = AccessStack(context, pcs);
  out.Stack("accessed", pid_t(syscall(SYS_gettid)), pcs, depth, 0);
  if (slot != nullptr) DescribeHistory(out, *slot);
}

void WriteAll(int fd, const char* text, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    length -= size_t(n);
  }
}

// Standard error's frames: "#N 0xPC module+0xOFFSET symbol+0xOFFSET", from
// the dynamic linker's exported names.
void StandardErrorText(void*, const char* text, size_t length) { WriteAll(STDERR_FILENO, text, length); }
void StandardErrorFrame(void* cookie, int number, uintptr_t pc) {
  QndCodeAddressDetails details;
  // A return address is looked up one byte back, inside its call.
  QndDescribeCodeAddress(reinterpret_cast<void*>(number > 0 ? pc - 1 : pc), &details);
  DescriptionSink sink = {StandardErrorText, StandardErrorFrame, cookie};
  Out out{sink};
  out.Text("#").Decimal(uint64_t(number)).Text(" ").Hex(pc).Text(" ");
  const char* slash = strrchr(details.moduleName, '/');
  out.Text(details.moduleName[0] == '\0' ? "?" : slash != nullptr ? slash + 1 : details.moduleName);
  if (details.moduleName[0] != '\0') out.Text("+").Hex(uintptr_t(details.moduleOffset + (number > 0)));
  out.Text(" ").Text(details.symbolName[0] == '\0' ? "?" : details.symbolName);
  if (details.symbolName[0] != '\0') out.Text("+").Hex(uintptr_t(details.symbolOffset + (number > 0)));
  out.Text("\n");
}

void HandOn(int signal, siginfo_t* info, void* context) {
  const struct sigaction& previous = sPrevious[signal == SIGSEGV ? 0 : 1];
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(signal, info, context);
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signal);
  } else {
    // Death as without us: the fault repeats on return, a sent signal is
    // sent again.
    sigaction(signal, &previous, nullptr);
    if (info->si_code <= 0) syscall(SYS_tgkill, getpid(), gettid(), signal);
  }
}

// Aligns its own stack: a user-mode emulator may enter handlers on a stack
// aligned to 4 bytes only.
__attribute__((force_align_arg_pointer)) void OnFault(int signal, siginfo_t* info, void* context) {
  int savedErrno = errno;
  DescribeToStandardError(info, context);
  HandOn(signal, info, context);
  errno = savedErrno;
}

}  // namespace

bool DescribeMemoryError(const siginfo_t* info, const void* context, const DescriptionSink& sink) {
  if (!__atomic_load_n(&guarded_on, __ATOMIC_ACQUIRE)) return false;
  Out out{sink};
  if (RefusedError() != ReleaseError::kNone) {
    DescribeRefused(out);
    return true;
  }
  if (info == nullptr || context == nullptr || (info->si_signo != SIGSEGV && info->si_signo != SIGBUS)) {
    return false;
  }
  uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
  if (info->si_code <= 0 || !InPool(address)) return false;
  if (__atomic_exchange_n(&sCounted, 1, __ATOMIC_ACQ_REL) == 0) {
    __atomic_add_fetch(&sSampler.errors, 1, __ATOMIC_RELAXED);
  }
  DescribeFault(out, address, context);
  return true;
}

void DescribeToStandardError(const siginfo_t* info, const void* context) {
  if (__atomic_load_n(&sDescribed, __ATOMIC_ACQUIRE) != 0) return;
  bool refused = RefusedError() != ReleaseError::kNone;
  bool fault = !refused && info != nullptr && info->si_code > 0 &&
               InPool(reinterpret_cast<uintptr_t>(info->si_addr));
  if (!refused && !fault) return;
  if (__atomic_exchange_n(&sDescribed, 1, __ATOMIC_ACQ_REL) != 0) return;
  DescriptionSink sink = {StandardErrorText, StandardErrorFrame, nullptr};
  StandardErrorText(nullptr, "quenda: heap error caught by guarded sampling\n[memory error]\n", 61);
  DescribeMemoryError(info, context, sink);
}

void InstallFaultHandler() {
  struct sigaction action = {};
  action.sa_sigaction = OnFault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < 2; i++) sigaction(kHandledSignals[i], &action, &sPrevious[i]);
}

}  // namespace quenda::guarded
