// The order of the executable's own static initialisers.
//
// The run-time's initialisers come first (libc and libstdc++ run theirs in
// their own objects, and priorities up to 100 are reserved for it); then the
// CPU feature flags, so that everything after may rely on them; then the
// time-stamp initialiser, which measures the clock and takes the process's
// first stamp. The allocator has none: it initialises on its first call.
#pragma once

#define QND_INIT_PRIORITY_CPU_FLAGS 101
#define QND_INIT_PRIORITY_TIME 102
