// What the script shell offers its commands beyond the registry.
#pragma once

#include <stddef.h>

namespace standin {

// The command line handed to the shell (the option removed by the launcher).
void ShellArguments(int* argc, char*** argv);

// A byte count as commands take it: "123", "64K", "80M"; 0 for anything else.
size_t ParseSize(const char* text);

}  // namespace standin
