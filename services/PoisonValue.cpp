// The poison value: reserving its inaccessible page, preferably at a fixed
// recognisable address.
#include "services/PoisonValue.h"

#include <sys/mman.h>
#include <unistd.h>

#include "failure/Assertions.h"

uintptr_t gQuendaPoisonBase = 0;
uintptr_t gQuendaPoisonSize = 0;
uintptr_t gQuendaPoisonValue = 0;

namespace {

const uintptr_t kPreferredPoison = 0xF0DEAFFF;

void* ReserveInaccessiblePage(void* aHint, size_t aSize) {
  return mmap(aHint, aSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

}  // namespace

void qndPoisonValueInit() {
  uintptr_t size = uintptr_t(sysconf(_SC_PAGESIZE));
  gQuendaPoisonSize = size;
  uintptr_t candidate = kPreferredPoison & ~(size - 1);

  // A hint, not a fixed address: whatever lives at the candidate stays.
  void* page = ReserveInaccessiblePage(reinterpret_cast<void*>(candidate), size);
  uintptr_t base;
  if (page == reinterpret_cast<void*>(candidate)) {
    base = candidate;
  } else if (madvise(reinterpret_cast<void*>(candidate), size, MADV_NORMAL) != 0) {
    // Nothing is mapped at the candidate, yet the kernel would not put the
    // page there: the address can never hold usable memory, so it poisons as
    // well as a reserved page, and the page placed elsewhere is not needed.
    base = candidate;
    if (page != MAP_FAILED) munmap(page, size);
  } else if (page != MAP_FAILED) {
    base = uintptr_t(page);  // the candidate belongs to someone else
  } else {
    page = ReserveInaccessiblePage(nullptr, size);
    if (page == MAP_FAILED) QND_CrashSequence();  // the reason stays as it was
    base = uintptr_t(page);
  }

  gQuendaPoisonBase = base;
  if (gQuendaPoisonSize != 0) gQuendaPoisonValue = base + gQuendaPoisonSize / 2 - 1;
}
