// The crash report's "[allocator]" section, the failed check's site when
// one of the allocator's checks stopped the process, and the "[memory
// error]" section when guarded sampling caught the error: the allocator's
// and the sampler's figures read without their locks (the crash may have
// happened with one held, and the heap may be corrupt) through the
// functions those folders offer, every record checked against the memory
// map first.
#include "crash_reports/Modules.h"
#include "crash_reports/Report.h"
#include "guarded/GuardedSampling.h"
#include "memory/CrashFigures.h"
#include "memory/FailedCheck.h"

namespace quenda::crash_reports {

void WriteAllocatorFigures(ReportText& out) {
  out.Text("[allocator]\n");
  out.Text("note: read without the allocator's locks while the process crashed; "
           "the figures may be torn\n");
  allocator_crash_figures f;
  allocator_read_crash_figures(&f, IsReadable);
  out.Key("arenas").Decimal(f.arenas).Text(" of ").Decimal(f.max_arenas).EndLine();
  out.Key("arena mapped bytes").Decimal(f.arena_mapped).EndLine();
  out.Key("arena committed bytes").Decimal(f.arena_committed_bytes).EndLine();
  out.Key("arena dirty bytes").Decimal(f.arena_dirty_bytes).EndLine();
  out.Key("small allocated bytes").Decimal(f.small_allocated).EndLine();
  out.Key("large allocated bytes").Decimal(f.large_allocated).EndLine();
  out.Key("small and large allocations").Decimal(f.small_large_allocations).EndLine();
  out.Key("small and large releases").Decimal(f.small_large_releases).EndLine();
  out.Key("huge allocated bytes").Decimal(f.huge_allocated).EndLine();
  out.Key("huge mapped bytes").Decimal(f.huge_mapped).EndLine();
  out.Key("huge allocations").Decimal(f.huge_allocations).EndLine();
  out.Key("huge releases").Decimal(f.huge_releases).EndLine();
  out.Key("metadata mapped bytes").Decimal(f.metadata_mapped).EndLine();
  out.Key("metadata committed bytes").Decimal(f.metadata_committed).EndLine();
  out.Key("recycled chunk bytes").Decimal(f.recycled_bytes).EndLine();
  QndGuardedFigures g;
  qnd_guarded_figures(&g);
  if (g.rate != 0) {
    out.Key("guarded sampling rate").Decimal(g.rate).EndLine();
    out.Key("guarded slots").Decimal(g.slots_in_use).Text(" in use of ").Decimal(g.slots).EndLine();
    out.Key("guarded allocations").Decimal(g.guarded).EndLine();
    out.Key("guarded allocations with every slot busy").Decimal(g.slots_busy).EndLine();
    out.Key("guarded errors caught").Decimal(g.errors).EndLine();
  }
  out.EndLine();
}

bool WriteFailedAllocatorCheck(ReportText& out) {
  const malloc_check_site* site = malloc_failed_check;
  uintptr_t at = reinterpret_cast<uintptr_t>(site);
  if (site == nullptr || !IsReadable(at, sizeof *site)) return false;
  out.Key("failed check");
  WriteUntrustedText(out, reinterpret_cast<uintptr_t>(site->condition), 1024);
  out.Text(" (check number ").Decimal(uint64_t(site->number)).Text(") at ");
  WriteUntrustedText(out, reinterpret_cast<uintptr_t>(site->file), 256);
  out.Char(':').Decimal(uint64_t(site->line)).EndLine();
  return true;
}

// The section appears only when the sampler has a description: its title
// goes before the first line of it.
void WriteMemoryError(ReportText& out, const siginfo_t* info, const void* context) {
  struct Section {
    ReportText& out;
    bool started;
    ReportText& Start() {
      if (!started) out.Text("[memory error]\n");
      started = true;
      return out;
    }
  } section = {out, false};
  auto text = [](void* cookie, const char* s, size_t length) {
    static_cast<Section*>(cookie)->Start().Text(s, length);
  };
  auto frame = [](void* cookie, int number, uintptr_t pc) {
    WriteFrame(static_cast<Section*>(cookie)->Start(), number, pc);
  };
  guarded::DescriptionSink sink = {text, frame, &section};
  if (guarded::DescribeMemoryError(info, context, sink)) out.EndLine();
}

}  // namespace quenda::crash_reports
