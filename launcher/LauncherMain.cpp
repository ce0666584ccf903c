// The start-up sequence: crash reports when asked for, time stamp, engine,
// start time to the engine, run mode, and the engine's exit notification
// last.
#include "crash_reports/CrashReports.h"
#include "engine_loading/EntryPoints.h"
#include "engine_loading/FrozenFunctions.h"
#include "launcher/Launcher.h"
#include "time/TimeStamp.h"

namespace quenda {

int LauncherMain(int argc, char** argv, char** envp) {
  EnableCrashReportsFromEnvironment();
  TimeStamp start = TimeStamp::Now(true);

  // On failure nothing is recorded with the engine and it is not told of the
  // exit: it may not be loaded at all.
  EngineFile* engineDirectory = nullptr;
  if (Failed(InitEngine(argv[0], &engineDirectory))) return kLauncherFailureStatus;

  engine::TOV_StartupTimelineRecord(kStartupEventLauncherStart, start);
  int result = RunEngine(argc, argv, envp, engineDirectory);
  NotifyLauncherExit();
  return result;
}

}  // namespace quenda
