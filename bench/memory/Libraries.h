// Workloads of the allocator benchmark that run real libraries on the
// process's allocator: SQLite and Lua. `scale` multiplies the work.
#pragma once

#include <stddef.h>

void SqliteWorkload(size_t scale);
void LuaWorkload(size_t scale);
