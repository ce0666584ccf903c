// The allocator's process-wide state record and its initial value.
#include "memory/AllocatorInternal.h"

namespace {
// constexpr, so that the record is initialised as the program is loaded,
// before any code of the process can allocate.
constexpr allocator_state_t kInitialState{};
}  // namespace

allocator_state_t allocator_state = kInitialState;
