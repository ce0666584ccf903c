// The engine's named entry points. TOV_main prints what it was handed; the
// script shell lives in Shell.cpp, the application data calls in AppFile.cpp.
// Built once more without TOV_StopLateWriteChecks (STANDIN_WITHOUT_ONE_ENTRY_POINT)
// for the tests of an engine that lacks one entry point.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "engine_standin/Standin.h"
#include "time/TimeStamp.h"

using namespace standin;

namespace {
quenda::TimeStamp sLauncherStart;  // event 1 of the start-up timeline
}

extern "C" Result TOV_GetFileFromPath(const char* path, EngineFile** out) {
  Log("GetFileFromPath %s", path);
  // Only files that exist are accepted.
  struct stat status;
  if (HookFails("GetFileFromPath") || stat(path, &status) != 0) return quenda::RESULT_FAILURE;
  *out = File::Create(path);
  return quenda::RESULT_OK;
}

extern "C" void TOV_StartupTimelineRecord(int event, quenda::TimeStamp when) {
  Log("StartupTimelineRecord event=%d stamp=%s", event, when.IsNull() ? "null" : "set");
  if (event == quenda::kStartupEventLauncherStart) sLauncherStart = when;
}

static const char* Text(const char* text) { return text ? text : "(null)"; }

extern "C" int TOV_main(int argc, char** argv, const quenda::AppData* data, uint32_t flags) {
  std::string commandLine = QuotedArguments(argc, argv);
  std::string appDirectory = PathOf(data->appDirectory);
  std::string engineDirectory = PathOf(data->engineDirectory);
  const char* appFile = getenv("BREL_APP_FILE");
  const char* slice = getenv("G_SLICE");
  Log("main argc=%d argv=%s", argc, commandLine.c_str());
  Log("main flags=%u size=%u vendor=%s name=%s version=%s appDirectory=%s engineDirectory=%s", flags,
      data->size, Text(data->vendorName), Text(data->productName), Text(data->productVersion),
      appDirectory.c_str(), engineDirectory.c_str());
  Log("main BREL_APP_FILE=%s G_SLICE=%s", Text(appFile), Text(slice));

  double startupMilliseconds =
      sLauncherStart.IsNull() ? 0.0 : double(quenda::TimeStamp::Now() - sLauncherStart) / 1e6;
  const StartupSeen& seen = Seen();
  printf("Stand-in engine: the launcher handed over\n"
         "  application        %s %s, by %s\n"
         "  build, id          %s, %s\n"
         "  application folder %s\n"
         "  engine folder      %s\n"
         "  command line       %s\n"
         "  loaded with        G_SLICE=%s\n"
         "  frozen functions   table version %u, %u bytes, %u slots filled%s\n"
         "  start-up took      %.3f ms since the launcher's first time stamp\n",
         Text(data->productName), Text(data->productVersion), Text(data->vendorName),
         Text(data->buildStamp), Text(data->applicationId), appDirectory.c_str(),
         engineDirectory.c_str(), commandLine.c_str(), seen.sliceAtLoad, seen.tableVersion,
         seen.tableSize, seen.slotsFilled, seen.toldLoaded ? "; load notice received" : "",
         startupMilliseconds);
  fflush(stdout);
  return 0;
}

// Resolved by the launcher but never called by it.
extern "C" void TOV_TelemetryAccumulate() {}
#ifndef STANDIN_WITHOUT_ONE_ENTRY_POINT
extern "C" void TOV_StopLateWriteChecks() {}
#endif
extern "C" int TOV_GetProcessType() { return 0; }
extern "C" void TOV_SetProcessType() {}
extern "C" Result TOV_InitChildProcess() { return quenda::RESULT_FAILURE; }
extern "C" void TOV_EnableSameExecutableForContentProc() {}
