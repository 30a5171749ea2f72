// The web server's main process: the life of one instance from the command
// line to the end.
//
//   1. Parse the command line (server_options.h).
//   2. Check the instance folder, create what it lacks (data/email, the user
//      file with "sysop"), drop a stop request left over from before.
//   3. Open the port on every address, fork the worker that serves it, write
//      data/parent.pid and data/child.pid, then "success.log" in the -m folder.
//   4. Watch, every kPollInterval: a worker that ended is replaced (and
//      child.pid rewritten); a stop request (data/system.end) is taken by
//      deleting it, after which the process waits to be terminated by the
//      manager, ending by itself only after the stop grace period.
//   5. SIGTERM or SIGINT, or the end of the grace period: the workers are
//      ended and the call returns kExitOk.
// A failure in 1 to 3 writes "error.log" with the reason into the -m folder,
// prints it on standard error and returns its kExit code (zelkoweb.h). A
// second start of a folder whose instance runs fails before step 3 touches
// the pid files. No arguments or "--help" print kUsage on standard error
// first. Runs on the calling thread, which
// must be the process's only one while it forks.
#pragma once

#include <chrono>

namespace zelko::web {

inline constexpr const char* kUsage = "usage: zelko -p PORT -d INSTANCE_FOLDER -m \"REPORT FOLDER\"\n";
inline constexpr std::chrono::milliseconds kPollInterval{100};
inline constexpr std::chrono::seconds kStopGrace{60};
// Seconds (0 to 3600) replacing kStopGrace; for tests.
inline constexpr const char* kStopGraceVariable = "ZELKOWEB_STOP_GRACE";

std::chrono::seconds StopGrace(const char* variableValue);

int TrelvanServerMain(int argc, char** argv);

}  // namespace zelko::web
