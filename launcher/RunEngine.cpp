// The run modes: an application description file (from "BREL_APP_FILE" or
// the -app option), the script shell (-plxshell), or the built-in
// application with its "browser" directory beside the real executable.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "engine_loading/EntryPoints.h"
#include "engine_loading/FrozenFunctions.h"
#include "engine_loading/Output.h"
#include "launcher/AppData.h"
#include "launcher/EngineFileHolder.h"
#include "launcher/Launcher.h"

namespace quenda {
namespace {

// "-X" or "--X", X compared ignoring ASCII case.
bool NamesOption(const char* argument, const char* option) {
  if (argument[0] != '-') return false;
  const char* name = argument[1] == '-' ? argument + 2 : argument + 1;
  return strcasecmp(name, option) == 0;
}

// The application directory handed to the engine: "browser" beside the real
// executable.
Result GetApplicationDirectory(const char* argv0, EngineFileHolder& exeFile, EngineFileHolder& exeDir,
                               EngineFileHolder& appDir) {
  Result result = GetExecutableFile(argv0, exeFile.Out());
  if (Failed(result)) return result;
  // The launcher relies on these three engine operations. Should one fail
  // all the same, there is no application directory to hand over.
  result = exeFile->GetParentDirectory(exeDir.Out());
  if (Failed(result)) return result;
  result = exeDir->CloneFile(appDir.Out());
  if (Failed(result)) return result;
  static const char16_t kBrowser[] = u"browser";
  StringContainer component;
  InitWideStringContainer(&component, kBrowser, 7, kContainerFlags);
  result = appDir->AppendComponent(&component);
  FinishWideStringContainer(&component);
  return result;
}

int RunBuiltIn(int argc, char** argv, EngineFile* engineDirectory) {
  OwnedAppData appData(kBuiltInAppData);
  EngineFileHolder exeFile, exeDir, appDir;  // released in reverse order
  if (Failed(GetApplicationDirectory(argv[0], exeFile, exeDir, appDir))) {
    PrintError("Couldn't find the application directory.\n");
    return kLauncherFailureStatus;
  }
  appData.SetAppDirectory(appDir.get());
  appData.AdoptEngineDirectory(engineDirectory);
  return engine::TOV_main(argc, argv, &appData.get(), 0);
}

int RunApplicationFile(int argc, char** argv, EngineFile* applicationFile, EngineFile* engineDirectory) {
  AppData* appData = nullptr;
  if (Failed(engine::TOV_CreateAppData(applicationFile, &appData))) {
    PrintError("Couldn't read application.ini");
    return kLauncherFailureStatus;
  }
  appData->engineDirectory = engineDirectory;
  int result = engine::TOV_main(argc, argv, appData, 0);
  engine::TOV_FreeAppData(appData);
  return result;
}

}  // namespace

int RunEngine(int argc, char** argv, char** envp, EngineFile* engineDirectory) {
  EngineFileHolder applicationFile;  // released last, on every path

  const char* variable = getenv("BREL_APP_FILE");
  if (variable != nullptr && variable[0] != '\0') {
    // The command line is not inspected at all: options go to the engine.
    if (Failed(engine::TOV_GetFileFromPath(variable, applicationFile.Out()))) {
      PrintError("Invalid path found: '%s'", variable);
      return kLauncherFailureStatus;
    }
  } else if (argc >= 2 && NamesOption(argv[1], "app")) {
    if (argc == 2) {
      PrintError("Incorrect number of arguments passed to -app");
      return kLauncherFailureStatus;
    }
    if (Failed(engine::TOV_GetFileFromPath(argv[2], applicationFile.Out()))) {
      PrintError("application.ini path not recognized: '%s'", argv[2]);
      return kLauncherFailureStatus;
    }
    // The setting stays for the rest of the process and its children; the
    // string belongs to the environment from now on.
    char assignment[kPathBufferSize];
    FormatBounded(assignment, "BREL_APP_FILE=%s", argv[2]);
    char* setting = strdup(assignment);
    if (setting == nullptr || putenv(setting) != 0) {
      // Refused, the copy is no part of the environment: ours to free.
      free(setting);
      PrintError("Couldn't set %s.\n", assignment);
      return kLauncherFailureStatus;
    }
    // Drop the option and its value: the program name moves up over them.
    argv[2] = argv[0];
    argv += 2;
    argc -= 2;
  } else if (argc >= 2 && NamesOption(argv[1], "plxshell")) {
    // Remove the option, moving the rest and the terminating null down.
    memmove(&argv[1], &argv[2], size_t(argc - 1) * sizeof(char*));
    static ShellData shellData;
    return engine::TOV_PlxShellMain(argc - 1, argv, envp, &shellData);
  }

  if (applicationFile) return RunApplicationFile(argc, argv, applicationFile.get(), engineDirectory);
  return RunBuiltIn(argc, argv, engineDirectory);
}

}  // namespace quenda
