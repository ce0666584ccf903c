// The executable's entry point: the launcher's start-up sequence.
#include "launcher/Launcher.h"

int main(int argc, char** argv, char** envp) { return quenda::LauncherMain(argc, argv, envp); }
