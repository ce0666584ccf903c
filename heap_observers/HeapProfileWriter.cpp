// Writing the heap profile in the text format pprof reads: a header with the
// sums and the rate, one line per recorded call stack, then the process's
// memory map, so that the reader can tell which file each address belongs
// to. Written on demand through qnd_write_heap_profile and at exit, with
// plain system calls and a buffer on the stack: the process's heap may be in
// any state.
//
//   heap profile: LIVE: LIVE_BYTES [TOTAL: TOTAL_BYTES] @ heap_v2/RATE
//   LIVE: LIVE_BYTES [TOTAL: TOTAL_BYTES] @ 0xPC1 0xPC2 ...
//
//   MAPPED_LIBRARIES:
//   (the contents of /proc/self/maps)
//
// The counts are of samples; the reader scales them up by the rate.
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <link.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "heap_observers/HeapProfile.h"
#include "heap_observers/HeapProfileInternal.h"
#include "heap_observers/TextOut.h"

namespace {

constexpr size_t kPathMax = 4096;
char sOutputPath[kPathMax];  // QUENDA_HEAP_PROFILE
pid_t sOwner = 0;            // the process that read it

// "LIVE: LIVE_BYTES [TOTAL: TOTAL_BYTES]", as in the header and each line.
void write_counts(text_out_t* out, uint64_t live_count, uint64_t live_bytes, uint64_t total_count,
                  uint64_t total_bytes) {
  out->format("%6" PRIu64 ": %8" PRIu64 " [%6" PRIu64 ": %8" PRIu64 "]", live_count, live_bytes,
              total_count, total_bytes);
}

// The header and the stacks, under the profile's lock so that the sums and
// the lines agree.
void write_stacks(text_out_t* out) {
  malloc_mutex_lock(&heap_profile_mtx);
  uint64_t sums[4] = {0, 0, 0, 0};
  for (const heap_stack_t* s = heap_profile_stacks; s != nullptr; s = s->next) {
    sums[0] += s->live_count;
    sums[1] += s->live_bytes;
    sums[2] += s->total_count;
    sums[3] += s->total_bytes;
  }
  out->text("heap profile: ");
  write_counts(out, sums[0], sums[1], sums[2], sums[3]);
  out->format(" @ heap_v2/%zu\n", heap_profile_rate);
  for (const heap_stack_t* s = heap_profile_stacks; s != nullptr; s = s->next) {
    write_counts(out, s->live_count, s->live_bytes, s->total_count, s->total_bytes);
    out->text(" @");
    for (uint32_t i = 0; i < s->depth; i++) {
      out->format(" 0x%08" PRIxPTR, reinterpret_cast<uintptr_t>(s->pcs[i]));
    }
    out->text("\n");
  }
  malloc_mutex_unlock(&heap_profile_mtx);
}

// The loaded objects' code, from their program headers.
struct code_ranges_t {
  static constexpr unsigned kMax = 512;
  uintptr_t start[kMax];
  uintptr_t end[kMax];
  unsigned count;

  bool overlaps(uintptr_t low, uintptr_t high) const {
    for (unsigned i = 0; i < count; i++) {
      if (low < end[i] && start[i] < high) return true;
    }
    return false;
  }
};

int add_code_ranges(dl_phdr_info* info, size_t, void* data) {
  auto* ranges = static_cast<code_ranges_t*>(data);
  for (unsigned i = 0; i < info->dlpi_phnum && ranges->count < code_ranges_t::kMax; i++) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
    ranges->start[ranges->count] = info->dlpi_addr + segment.p_vaddr;
    ranges->end[ranges->count] = info->dlpi_addr + segment.p_vaddr + segment.p_memsz;
    ranges->count++;
  }
  return 0;
}

// Copies /proc/self/maps; 0 or an error number. The reader takes only the
// mappings marked executable as code; where the kernel's view lacks the mark
// on code (a user-mode emulator's map shows the pages it translates as
// read-only), it is set from the dynamic linker's program headers.
int write_mapped_libraries(text_out_t* out) {
  out->text("\nMAPPED_LIBRARIES:\n");
  code_ranges_t code;
  code.count = 0;
  dl_iterate_phdr(add_code_ranges, &code);
  quenda::MapsLineScanner line;
  char buf[4096];
  return quenda::ReadSelfMaps(buf, sizeof buf, [&](size_t n) {
    for (size_t i = 0; i < n; i++) {
      if (!line.take(buf[i]) && line.on_execute_mark() && buf[i] == '-' &&
          code.overlaps(line.bounds[0], line.bounds[1])) {
        buf[i] = 'x';
      }
    }
    out->text(buf, n);
    return true;
  });
}

void write_at_exit() {
  // A forked child writes beside the file of the process that set it up,
  // to FILE.PID.
  char path[kPathMax + 16];
  const char* target = sOutputPath;
  pid_t pid = getpid();
  if (pid != sOwner) {
    snprintf(path, sizeof path, "%s.%d", sOutputPath, int(pid));
    target = path;
  }
  int error = qnd_write_heap_profile(target);
  if (error != 0) {
    char buf[128];
    char line[sizeof path + sizeof buf + 4];
    snprintf(line, sizeof line, "%s: %s\n", target, strerror_r(error, buf, sizeof buf));
    _malloc_message("<jemalloc>", ": (malloc) Cannot write the heap profile to ", line, "");
  }
}

}  // namespace

bool heap_profile_set_output(const char* path) {
  size_t length = strlen(path);
  if (length >= kPathMax) return false;
  memcpy(sOutputPath, path, length + 1);
  sOwner = getpid();
  return true;
}

void heap_profile_register_exit() { atexit(write_at_exit); }

extern "C" int qnd_write_heap_profile(const char* path) {
  if (!heap_profile_on) return ENOTSUP;
  if (path == nullptr) return EINVAL;
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  text_out_t out(fd);
  write_stacks(&out);
  int maps_error = write_mapped_libraries(&out);
  int error = out.flush();
  if (close(fd) != 0 && error == 0) error = errno;
  return error != 0 ? error : maps_error;
}
