// Writing the core file (see CoreFile.h): first the list of memory ranges
// to copy (sorted, merged), then the notes into a static buffer, then the
// ELF header, one program header for the notes and one PT_LOAD a range,
// and the ranges themselves straight from memory. Every range is checked
// against the memory map before it is listed.
#include "crash_reports/CoreFile.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/procfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "crash_reports/Modules.h"
#include "crash_reports/ReportText.h"
#include "crash_reports/Threads.h"

namespace quenda::crash_reports {
namespace {

static_assert(sizeof(elf_prstatus) == 144, "the i386 layout of NT_PRSTATUS");
static_assert(sizeof(elf_prpsinfo) == 124, "the i386 layout of NT_PRPSINFO");

struct Range {
  uintptr_t start, end;
};

constexpr size_t kMaxRanges = 1024;
Range sRanges[kMaxRanges];
size_t sRangeCount = 0;

constexpr size_t kNotesSize = 256 * 1024;
alignas(8) char sNotes[kNotesSize];
size_t sNotesUsed = 0;
bool sNotesFull = false;

// Adds the readable part of [start, end) from `start` on, in whole pages
// (as a kernel's core holds them; elfutils reads a core's memory so).
void AddRange(uintptr_t start, uintptr_t end) {
  const uintptr_t page = uintptr_t(getpagesize());
  start &= ~(page - 1);
  end = (end + page - 1) & ~(page - 1);
  while (start < end && sRangeCount < kMaxRanges) {
    const Mapping* m = FindMapping(start);
    if (m == nullptr || !m->readable) return;
    uintptr_t stop = end < m->end ? end : m->end;
    sRanges[sRangeCount++] = {start, stop};
    start = stop;
  }
}

// Sorts the ranges by start (few, nearly sorted: insertion) and merges the
// ones that overlap. Ranges that only touch stay apart: a module's first
// page must start a segment of its own (elfutils looks for ELF headers at
// segment starts), even right above a thread's stack.
void SortAndMerge() {
  for (size_t i = 1; i < sRangeCount; i++) {
    Range r = sRanges[i];
    size_t j = i;
    for (; j > 0 && sRanges[j - 1].start > r.start; j--) sRanges[j] = sRanges[j - 1];
    sRanges[j] = r;
  }
  size_t kept = 0;
  for (size_t i = 0; i < sRangeCount; i++) {
    if (kept > 0 && sRanges[i].start < sRanges[kept - 1].end) {
      if (sRanges[i].end > sRanges[kept - 1].end) sRanges[kept - 1].end = sRanges[i].end;
    } else {
      sRanges[kept++] = sRanges[i];
    }
  }
  sRangeCount = kept;
}

// Each thread's stack from its stack pointer up to the end of its mapping,
// at most kStackBytes. A stack pointer in a stack's guard (an overflow:
// at most kGuardReach below the next readable mapping) starts at the
// stack's first readable byte.
constexpr uintptr_t kGuardReach = 2 * 1024 * 1024;
void AddStacks() {
  for (size_t i = 0; i < ThreadCount(); i++) {
    const ThreadRecord& thread = ThreadAt(i);
    if (thread.state == ThreadState::kNotAnswering) continue;
    uintptr_t sp = uintptr_t(thread.registers[REG_ESP]) & ~uintptr_t(15);
    const Mapping* stack = FindMapping(sp);
    if (stack == nullptr || !stack->readable) {
      stack = nullptr;
      for (size_t m = 0; m < MappingCount(); m++) {
        const Mapping& above = MappingAt(m);
        if (above.start <= sp || !above.readable) continue;
        if (above.start - sp <= kGuardReach) {
          stack = &above;
          sp = above.start;
        }
        break;
      }
    }
    if (stack == nullptr) continue;
    uintptr_t end = stack->end - sp > kStackBytes ? sp + kStackBytes : stack->end;
    AddRange(sp, end);
  }
}

// What a debugger reads to list the loaded libraries: each module's first
// page (its ELF header, program headers and build-id note, which elfutils
// looks for in a core), the vDSO, the executable's dynamic section (its
// DT_DEBUG entry), r_debug, and each link map's first fields and name.
void AddLibraryList() {
  for (size_t i = 0; i < ModuleCount(); i++) {
    AddRange(ModuleAt(i).start, ModuleAt(i).start + uintptr_t(getpagesize()));
  }
  // The vDSO is in no file: a debugger reads its whole image from the core,
  // and without its call-frame information no thread waiting in a system
  // call (entered through __kernel_vsyscall) unwinds past its first frame.
  if (const Mapping* vdso = FindMapping(uintptr_t(getauxval(AT_SYSINFO_EHDR)))) {
    AddRange(vdso->start, vdso->end);
  }
  const Module* own = OwnModule();
  if (own == nullptr || !IsReadable(own->start, sizeof(Elf32_Ehdr))) return;
  const auto* header = reinterpret_cast<const Elf32_Ehdr*>(own->start);
  uintptr_t phdrs = own->start + header->e_phoff;
  if (!IsReadable(phdrs, header->e_phnum * sizeof(Elf32_Phdr))) return;
  uintptr_t dynamic = 0;
  size_t dynamicSize = 0;
  for (size_t i = 0; i < header->e_phnum; i++) {
    const auto* ph = reinterpret_cast<const Elf32_Phdr*>(phdrs) + i;
    if (ph->p_type == PT_DYNAMIC) {
      dynamic = own->bias + ph->p_vaddr;
      dynamicSize = ph->p_memsz;
    }
  }
  if (dynamic == 0 || !IsReadable(dynamic, dynamicSize)) return;
  AddRange(dynamic, dynamic + dynamicSize);
  uintptr_t debug = 0;
  for (const auto* d = reinterpret_cast<const Elf32_Dyn*>(dynamic);
       uintptr_t(d + 1) <= dynamic + dynamicSize && d->d_tag != DT_NULL; d++) {
    if (d->d_tag == DT_DEBUG) debug = d->d_un.d_ptr;
  }
  if (debug == 0 || !IsReadable(debug, sizeof(r_debug))) return;
  AddRange(debug, debug + sizeof(r_debug));
  constexpr size_t kMapFields = 5 * sizeof(uint32_t);  // l_addr, l_name, l_ld, l_next, l_prev
  uintptr_t map = reinterpret_cast<uintptr_t>(reinterpret_cast<const r_debug*>(debug)->r_map);
  for (int n = 0; n < 512 && map != 0 && IsReadable(map, kMapFields); n++) {
    AddRange(map, map + kMapFields);
    const auto* link = reinterpret_cast<const link_map*>(map);
    uintptr_t name = reinterpret_cast<uintptr_t>(link->l_name);
    size_t length = 0;
    while (length < 4096 && IsReadable(name + length, 1) &&
           reinterpret_cast<const char*>(name)[length] != '\0') {
      length++;
    }
    if (IsReadable(name, length + 1)) AddRange(name, name + length + 1);
    map = reinterpret_cast<uintptr_t>(link->l_next);
  }
}

void NoteBytes(const void* data, size_t size) {
  if (sNotesUsed + size > kNotesSize) {
    sNotesFull = true;
    return;
  }
  memcpy(sNotes + sNotesUsed, data, size);
  sNotesUsed += size;
}

void NotePad() {
  static const char kZeros[4] = {};
  NoteBytes(kZeros, (4 - sNotesUsed % 4) % 4);
}

// A note of the owner "CORE": header, name, then the caller's description
// of `size` bytes (written next, then padded by EndNote).
void BeginNote(uint32_t type, size_t size) {
  Elf32_Nhdr header = {5, uint32_t(size), type};
  NoteBytes(&header, sizeof header);
  NoteBytes("CORE\0\0\0", 8);
}
void EndNote() { NotePad(); }

void AddPsinfo(bool showArguments) {
  elf_prpsinfo info = {};
  info.pr_state = 0;
  info.pr_sname = 'R';
  info.pr_pid = getpid();
  info.pr_ppid = getppid();
  info.pr_pgrp = getpgrp();
  info.pr_sid = getsid(0);
  info.pr_uid = static_cast<decltype(info.pr_uid)>(getuid());
  info.pr_gid = static_cast<decltype(info.pr_gid)>(getgid());
  const Module* own = OwnModule();
  const char* name = own != nullptr ? BaseName(own->path) : "quenda";
  strncpy(info.pr_fname, name, sizeof info.pr_fname - 1);
  // The arguments only when the report shows them too.
  size_t used = 0;
  int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t n = read(fd, info.pr_psargs, sizeof info.pr_psargs - 1);
    close(fd);
    for (ssize_t i = 0; i < n; i++, used++) {
      if (info.pr_psargs[i] != '\0') continue;
      if (!showArguments) break;
      info.pr_psargs[i] = ' ';
    }
    memset(info.pr_psargs + used, 0, sizeof info.pr_psargs - used);
  }
  BeginNote(NT_PRPSINFO, sizeof info);
  NoteBytes(&info, sizeof info);
  EndNote();
}

// elf_gregset_t (the order of user_regs_struct) from a signal context's.
void AddPrstatus(const ThreadRecord& thread, int signal, const siginfo_t* info, bool crashed) {
  elf_prstatus status = {};
  status.pr_info.si_signo = crashed ? signal : 0;
  status.pr_info.si_code = crashed ? info->si_code : 0;
  status.pr_cursig = static_cast<short>(crashed ? signal : 0);
  status.pr_pid = thread.tid;
  status.pr_ppid = getppid();
  status.pr_pgrp = getpgrp();
  status.pr_sid = getsid(0);
  const greg_t* r = thread.registers;
  const greg_t regs[ELF_NGREG] = {r[REG_EBX], r[REG_ECX], r[REG_EDX], r[REG_ESI], r[REG_EDI],
                                  r[REG_EBP], r[REG_EAX], r[REG_DS],  r[REG_ES],  r[REG_FS],
                                  r[REG_GS],  -1,         r[REG_EIP], r[REG_CS],  r[REG_EFL],
                                  r[REG_ESP], r[REG_SS]};
  static_assert(sizeof regs == sizeof status.pr_reg, "17 registers");
  memcpy(&status.pr_reg, regs, sizeof regs);
  BeginNote(NT_PRSTATUS, sizeof status);
  NoteBytes(&status, sizeof status);
  EndNote();
}

void AddAuxv() {
  char buffer[1024];
  ssize_t n = 0;
  int fd = open("/proc/self/auxv", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    n = read(fd, buffer, sizeof buffer);
    close(fd);
  }
  if (n <= 0) return;
  BeginNote(NT_AUXV, size_t(n));
  NoteBytes(buffer, size_t(n));
  EndNote();
}

// NT_FILE: count, page size, then (start, end, offset in pages) for each
// mapping of a file, then the files' paths.
void AddFiles() {
  uint32_t count = 0;
  size_t names = 0;
  for (size_t i = 0; i < MappingCount(); i++) {
    const Mapping& m = MappingAt(i);
    if (m.path[0] != '/') continue;
    count++;
    names += TextLength(m.path) + 1;
  }
  const uint32_t pageSize = uint32_t(getpagesize());
  BeginNote(NT_FILE, 8 + 12 * count + names);
  const uint32_t head[2] = {count, pageSize};
  NoteBytes(head, sizeof head);
  for (size_t i = 0; i < MappingCount(); i++) {
    const Mapping& m = MappingAt(i);
    if (m.path[0] != '/') continue;
    const uint32_t entry[3] = {uint32_t(m.start), uint32_t(m.end), uint32_t(m.offset / pageSize)};
    NoteBytes(entry, sizeof entry);
  }
  for (size_t i = 0; i < MappingCount(); i++) {
    const Mapping& m = MappingAt(i);
    if (m.path[0] == '/') NoteBytes(m.path, TextLength(m.path) + 1);
  }
  EndNote();
}

// write(2) as a system call: a sanitizer's interposed write would check
// the memory against its own idea of what the program owns.
int WriteAll(int fd, const void* data, size_t size, uint64_t* written) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = syscall(SYS_write, fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    p += n;
    size -= size_t(n);
    *written += uint64_t(n);
  }
  return 0;
}

}  // namespace

int WriteCoreFile(int fd, int signal, const siginfo_t* info, bool showArguments, uint64_t* size) {
  sRangeCount = 0;
  sNotesUsed = 0;
  AddStacks();
  AddLibraryList();
  SortAndMerge();

  AddPsinfo(showArguments);
  for (size_t i = 0; i < ThreadCount(); i++) {
    // A thread that did not answer is left out: its registers are unknown.
    if (ThreadAt(i).state != ThreadState::kNotAnswering) {
      AddPrstatus(ThreadAt(i), signal, info, i == 0);
    }
  }
  AddAuxv();
  AddFiles();
  if (sNotesFull) return ENOBUFS;

  // The memory starts at the first page boundary after the notes, each
  // range at its own page boundaries.
  const uint32_t page = uint32_t(getpagesize());
  const size_t headers = sizeof(Elf32_Ehdr) + (1 + sRangeCount) * sizeof(Elf32_Phdr);
  const uint32_t memoryStart = uint32_t(headers + sNotesUsed + page - 1) & ~(page - 1);
  Elf32_Ehdr header = {};
  memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS32;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_ident[EI_OSABI] = ELFOSABI_NONE;
  header.e_type = ET_CORE;
  header.e_machine = EM_386;
  header.e_version = EV_CURRENT;
  header.e_phoff = sizeof(Elf32_Ehdr);
  header.e_ehsize = sizeof(Elf32_Ehdr);
  header.e_phentsize = sizeof(Elf32_Phdr);
  header.e_phnum = uint16_t(1 + sRangeCount);
  *size = 0;
  int error = WriteAll(fd, &header, sizeof header, size);

  Elf32_Phdr notes = {};
  notes.p_type = PT_NOTE;
  notes.p_offset = uint32_t(headers);
  notes.p_filesz = uint32_t(sNotesUsed);
  notes.p_align = 4;
  if (error == 0) error = WriteAll(fd, &notes, sizeof notes, size);
  uint32_t offset = memoryStart;
  for (size_t i = 0; i < sRangeCount && error == 0; i++) {
    Elf32_Phdr load = {};
    load.p_type = PT_LOAD;
    load.p_offset = offset;
    load.p_vaddr = uint32_t(sRanges[i].start);
    load.p_filesz = load.p_memsz = uint32_t(sRanges[i].end - sRanges[i].start);
    load.p_flags = PF_R | PF_W;
    load.p_align = page;
    offset += load.p_filesz;
    error = WriteAll(fd, &load, sizeof load, size);
  }
  if (error == 0) error = WriteAll(fd, sNotes, sNotesUsed, size);
  static const char kZeros[64] = {};
  while (error == 0 && *size < memoryStart) {
    size_t gap = memoryStart - *size;
    error = WriteAll(fd, kZeros, gap < sizeof kZeros ? gap : sizeof kZeros, size);
  }
  for (size_t i = 0; i < sRangeCount && error == 0; i++) {
    error = WriteAll(fd, reinterpret_cast<const void*>(sRanges[i].start),
                     sRanges[i].end - sRanges[i].start, size);
  }
  return error;
}

}  // namespace quenda::crash_reports
