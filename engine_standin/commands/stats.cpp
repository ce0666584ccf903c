// Shell command `stats [string N] [file]`: the allocator's statistics record,
// as jemalloc_stats fills it, one field a line. With "string N" a std::string
// of N characters (libstdc++'s allocation) and with "file" an open, read
// FILE (libc's own allocations) are held while the record is taken, so their
// memory shows in it when the whole process runs on the executable's
// allocator. Then the guarded sampler's figures (qnd_guarded_figures), which
// the record leaves out: its blocks are in no arena.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "engine_standin/ShellCommand.h"
#include "guarded/GuardedSampling.h"
#include "memory/Stats.h"

namespace {

int RunStats(int argc, char** argv) {
  std::string held;
  FILE* file = nullptr;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "string") == 0 && i + 1 < argc) {
      held.assign(size_t(strtoul(argv[++i], nullptr, 10)), 's');
    } else if (strcmp(argv[i], "file") == 0) {
      file = fopen("/proc/self/stat", "r");
      if (file != nullptr) fgetc(file);  // stdio takes its buffer on the first read
    } else {
      fprintf(stderr, "usage: stats [string N] [file]\n");
      return 2;
    }
  }
  jemalloc_stats_record r;
  jemalloc_stats(&r);
  if (file != nullptr) fclose(file);

  printf("abort on error: %u\n", unsigned(r.abort_on_error));
  printf("option flags: %u %u %u %u %u %u\n", unsigned(r.option_flags[0]), unsigned(r.option_flags[1]),
         unsigned(r.option_flags[2]), unsigned(r.option_flags[3]), unsigned(r.option_flags[4]),
         unsigned(r.option_flags[5]));
  printf("arenas: %zu\n", r.max_arenas);
  printf("threshold max: %#zx\n", r.threshold_max);
  printf("quantum: %zu\n", r.quantum);
  printf("small max: %zu\n", r.small_max);
  printf("large max: %zu\n", r.max_large_size);
  printf("chunk size: %zu\n", r.chunksize);
  printf("dirty page limit: %zu\n", r.max_dirty_pages);
  printf("mapped: %zu\n", r.mapped);
  printf("allocated: %zu\n", r.allocated);
  printf("idle committed: %zu\n", r.idle_committed);
  printf("dirty: %zu\n", r.dirty_bytes);
  printf("metadata: %zu\n", r.metadata_bytes);
  printf("bin free: %zu\n", r.bin_free_bytes);
  QndGuardedFigures g;
  qnd_guarded_figures(&g);
  if (g.rate == 0) {
    printf("guarded sampling: off\n");
  } else {
    printf("guarded sampling rate: %u\n", g.rate);
    printf("guarded slots: %u in use of %u\n", g.slots_in_use, g.slots);
    printf("guarded allocations: %llu\n", (unsigned long long)g.guarded);
    printf("guarded with every slot busy: %llu\n", (unsigned long long)g.slots_busy);
    printf("guarded errors caught: %llu\n", (unsigned long long)g.errors);
  }
  return 0;
}

}  // namespace

STANDIN_SHELL_COMMAND(stats, "stats [string N] [file]  -- the allocator's statistics record",
                      RunStats);
