// The launcher: finds the executable and the engine beside it, loads the
// engine, and hands the process to it in one of three run modes (built-in
// application, application description file, script shell). Every failure
// before the engine runs prints a fixed message and ends with status 255.
#pragma once

#include "engine_loading/EngineInterface.h"

namespace quenda {

// Exit status of every launcher failure.
constexpr int kLauncherFailureStatus = 255;

// The whole start-up: the executable's main.
int LauncherMain(int argc, char** argv, char** envp);

// Hands the process to the engine; may rewrite argv in place. Returns the
// engine's status or kLauncherFailureStatus. Takes over the reference
// `engineDirectory` in the application-file and built-in modes.
int RunEngine(int argc, char** argv, char** envp, EngineFile* engineDirectory);

// Finds the executable, loads the engine beside it and resolves its entry
// points; `engineDirectory` (may be null) receives the engine's directory.
Result InitEngine(const char* argv0, EngineFile** engineDirectory);

// The absolute, link-free path of the executable, from argv0 or through PATH,
// into `buffer` (kPathBufferSize bytes).
Result FindExecutablePath(const char* argv0, char* buffer);

// A new reference to an engine file object for the executable.
Result GetExecutableFile(const char* argv0, EngineFile** file);

// A new reference to an engine file object for `path`.
Result NewEngineFile(const char* path, bool followLinks, EngineFile** file);

}  // namespace quenda
