// Entry of the stand-in web server library zelkoweb, as the launcher zelko
// calls it, and the values it returns. The call returns only when the server
// has stopped; everything in between is described in trelvan_server.h.
#pragma once

extern "C" int trelvanserver_main(int argc, char** argv);

namespace zelko::web {

// Return values of trelvanserver_main (the launcher's exit code). Every
// failure also leaves "error.log" with its reason in the -m folder and prints
// that reason on standard error.
inline constexpr int kExitOk = 0;
inline constexpr int kExitBadArguments = 2;
inline constexpr int kExitNoInstanceFolder = 3;
inline constexpr int kExitCannotPrepare = 4;
inline constexpr int kExitCannotListen = 5;
inline constexpr int kExitWorkerFailed = 6;
inline constexpr int kExitFolderInUse = 7;

}  // namespace zelko::web
