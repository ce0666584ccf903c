// The crash report's "[allocator]" section: the allocator's counters, read
// without its locks (the crash may have happened with one held, and the
// heap may be corrupt): every arena record is checked against the memory
// map and its magic before it is read, and the figures may be torn. And the
// failed check's site, when one of its checks stopped the process.
#include "crash_reports/Modules.h"
#include "crash_reports/Report.h"
#include "memory/AllocatorInternal.h"
#include "memory/FailedCheck.h"

namespace quenda::crash_reports {

void WriteAllocatorFigures(ReportText& out) {
  out.Text("[allocator]\n");
  out.Text("note: read without the allocator's locks while the process crashed; "
           "the figures may be torn\n");
  const allocator_state_t& st = allocator_state;
  size_t arenas = 0, mapped = 0, committedPages = 0, dirtyPages = 0;
  size_t allocatedSmall = 0, allocatedLarge = 0;
  uint64_t mallocs = 0, deallocs = 0;
  uintptr_t slots = reinterpret_cast<uintptr_t>(st.arena_slots);
  if (slots != 0 && IsReadable(slots, st.max_arenas * sizeof(arena_t*))) {
    for (size_t i = 0; i < st.max_arenas; i++) {
      const arena_t* arena = st.arena_slots[i];
      uintptr_t at = reinterpret_cast<uintptr_t>(arena);
      if (arena == nullptr || !IsReadable(at, sizeof(arena_t)) || arena->magic != ARENA_MAGIC) {
        continue;
      }
      arenas++;
      const arena_stats_t& s = arena->stats;
      mapped += s.mapped;
      committedPages += s.committed;
      dirtyPages += arena->dirty_npages;
      allocatedSmall += s.allocated_small;
      allocatedLarge += s.allocated_large;
      mallocs += s.nmalloc_small + s.nmalloc_large;
      deallocs += s.ndalloc_small + s.ndalloc_large;
    }
  }
  out.Key("arenas").Decimal(arenas).Text(" of ").Decimal(st.max_arenas).EndLine();
  out.Key("arena mapped bytes").Decimal(mapped).EndLine();
  out.Key("arena committed bytes").Decimal(uint64_t(committedPages) * pagesize).EndLine();
  out.Key("arena dirty bytes").Decimal(uint64_t(dirtyPages) * pagesize).EndLine();
  out.Key("small allocated bytes").Decimal(allocatedSmall).EndLine();
  out.Key("large allocated bytes").Decimal(allocatedLarge).EndLine();
  out.Key("small and large allocations").Decimal(mallocs).EndLine();
  out.Key("small and large releases").Decimal(deallocs).EndLine();
  out.Key("huge allocated bytes").Decimal(st.huge_stats.allocated).EndLine();
  out.Key("huge mapped bytes").Decimal(st.huge_stats.mapped).EndLine();
  out.Key("huge allocations").Decimal(st.huge_stats.nmalloc).EndLine();
  out.Key("huge releases").Decimal(st.huge_stats.ndalloc).EndLine();
  out.Key("metadata mapped bytes").Decimal(st.meta_mapped).EndLine();
  out.Key("metadata committed bytes").Decimal(st.meta_committed).EndLine();
  out.Key("recycled chunk bytes").Decimal(st.recycled_bytes).EndLine();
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

}  // namespace quenda::crash_reports
