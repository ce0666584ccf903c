// The stand-in engine's script shell: a table of named commands that each
// register themselves from a file of their own under commands/, so that every
// service of the executable can be tried by hand from `quenda -plxshell`.
//
// A command receives its words (argv[0] is the command's name), writes its
// result to standard output in a form a person reads, and returns 0 on
// success or a non-zero status on failure (after printing why to stderr).
#pragma once

namespace standin {

using ShellCommandFunction = int (*)(int argc, char** argv);

struct ShellCommand {
  const char* name;
  const char* usage;  // one line, e.g. "sha1 TEXT  -- SHA-1 digest of TEXT"
  ShellCommandFunction run;
};

// Adds a command to the shell's table; called by STANDIN_SHELL_COMMAND.
void RegisterShellCommand(const ShellCommand& command);

struct ShellCommandRegistrar {
  explicit ShellCommandRegistrar(const ShellCommand& command) { RegisterShellCommand(command); }
};

}  // namespace standin

// STANDIN_SHELL_COMMAND(sha1, "sha1 TEXT  -- SHA-1 digest of TEXT", RunSha1);
#define STANDIN_SHELL_COMMAND(name, usage, function)                     \
  static const ::standin::ShellCommandRegistrar sShellCommand_##name( \
      ::standin::ShellCommand{#name, usage, function})
