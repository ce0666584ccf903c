// The allocator's process-wide state record, its initial value, the record
// of a failed check, the flag of its hooks, and the taking of all its
// mutexes at once.
#include "memory/AllocatorInternal.h"
#include "memory/Hooks.h"

namespace {
// constexpr, so that the record is initialised as the program is loaded,
// before any code of the process can allocate.
constexpr allocator_state_t kInitialState{};
}  // namespace

allocator_state_t allocator_state = kInitialState;
bool allocator_hooked = false;

const malloc_check_site* volatile malloc_failed_check = nullptr;

void allocator_lock_all(arena_t* const* arenas, size_t count) {
  allocator_state_t& st = allocator_state;
  malloc_mutex_lock(&st.arenas_mtx);
  for (size_t i = 0; i < count; i++) {
    if (arenas[i] != nullptr) malloc_mutex_lock(&arenas[i]->lock);
  }
  malloc_mutex_lock(&st.meta_mtx);
  malloc_mutex_lock(&st.huge_mtx);
  malloc_mutex_lock(&st.chunks_mtx);
  chunk_registry_lock();
}

void allocator_unlock_all(arena_t* const* arenas, size_t count) {
  allocator_state_t& st = allocator_state;
  chunk_registry_unlock();
  malloc_mutex_unlock(&st.chunks_mtx);
  malloc_mutex_unlock(&st.huge_mtx);
  malloc_mutex_unlock(&st.meta_mtx);
  for (size_t i = 0; i < count; i++) {
    if (arenas[i] != nullptr) malloc_mutex_unlock(&arenas[i]->lock);
  }
  malloc_mutex_unlock(&st.arenas_mtx);
}
