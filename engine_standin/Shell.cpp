// The script shell: runs one command per argument, or, without arguments,
// one per line of standard input. Words are separated by blanks; single or
// double quotes group words; a line starting with "#" is a comment. The exit
// status is 0 when every command succeeded, else that of the last failure.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine_standin/Shell.h"
#include "engine_standin/ShellCommand.h"
#include "engine_standin/Standin.h"

namespace standin {
namespace {

// Registered from static initialisers of this library, so a plain array that
// needs no construction of its own.
constexpr size_t kMaxCommands = 128;
ShellCommand sCommands[kMaxCommands];
size_t sCommandCount = 0;

int sShellArgc = 0;
char** sShellArgv = nullptr;

const ShellCommand* FindCommand(const std::string& name) {
  for (size_t i = 0; i < sCommandCount; i++) {
    if (name == sCommands[i].name) return &sCommands[i];
  }
  return nullptr;
}

// Splits a command line into words; false for an unterminated quote.
bool SplitWords(const std::string& line, std::vector<std::string>& words) {
  std::string word;
  bool inWord = false;
  for (size_t i = 0; i < line.size(); i++) {
    char c = line[i];
    if (c == '\'' || c == '"') {
      size_t close = line.find(c, i + 1);
      if (close == std::string::npos) return false;
      word.append(line, i + 1, close - i - 1);
      inWord = true;
      i = close;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  return true;
}

int RunLine(const std::string& line) {
  std::vector<std::string> words;
  if (!SplitWords(line, words)) {
    fprintf(stderr, "standin shell: unterminated quote: %s\n", line.c_str());
    return 2;
  }
  if (words.empty() || words[0][0] == '#') return 0;
  const ShellCommand* command = FindCommand(words[0]);
  if (command == nullptr) {
    fprintf(stderr, "standin shell: unknown command '%s' (try help)\n", words[0].c_str());
    return 2;
  }
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  int status = command->run(int(words.size()), argv.data());
  fflush(stdout);
  return status;
}

int RunHelp(int, char**) {
  printf("Commands, one per argument of -plxshell or per line of standard input:\n");
  std::vector<const ShellCommand*> sorted;
  for (size_t i = 0; i < sCommandCount; i++) sorted.push_back(&sCommands[i]);
  std::sort(sorted.begin(), sorted.end(),
            [](const ShellCommand* a, const ShellCommand* b) { return strcmp(a->name, b->name) < 0; });
  for (const ShellCommand* command : sorted) printf("  %s\n", command->usage);
  return 0;
}

}  // namespace

void RegisterShellCommand(const ShellCommand& command) {
  if (sCommandCount == kMaxCommands) {
    fprintf(stderr, "standin shell: too many commands, '%s' left out\n", command.name);
    return;
  }
  sCommands[sCommandCount++] = command;
}

void ShellArguments(int* argc, char*** argv) {
  *argc = sShellArgc;
  *argv = sShellArgv;
}

size_t ParseSize(const char* text) {
  char* end = nullptr;
  unsigned long long n = strtoull(text, &end, 10);
  if (end == text) return 0;
  if (*end == 'K') n <<= 10, end++;
  else if (*end == 'M') n <<= 20, end++;
  return *end == '\0' && n <= SIZE_MAX ? size_t(n) : 0;
}

}  // namespace standin

STANDIN_SHELL_COMMAND(help, "help  -- list the commands", standin::RunHelp);

extern "C" int TOV_PlxShellMain(int argc, char** argv, char**, quenda::ShellData*) {
  using namespace standin;
  Log("shell argc=%d argv=%s", argc, QuotedArguments(argc, argv).c_str());
  sShellArgc = argc;
  sShellArgv = argv;
  int status = 0;
  auto run = [&status](const std::string& line) {
    int result = RunLine(line);
    if (result != 0) status = result;
  };
  if (argc > 1) {
    for (int i = 1; i < argc; i++) run(argv[i]);
  } else {
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t length;
    while ((length = getline(&line, &capacity, stdin)) >= 0) run(std::string(line, strcspn(line, "\n")));
    free(line);
  }
  return status;
}
