// What the script shell offers its commands beyond the registry.
#pragma once

namespace standin {

// The command line handed to the shell (the option removed by the launcher).
void ShellArguments(int* argc, char*** argv);

}  // namespace standin
