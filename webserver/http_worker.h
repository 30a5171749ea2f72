// A worker process of the web server: it serves HTTP with cpp-httplib on the
// listening socket that the main process opened and shares with it: the
// instance's "www" folder as static files and the status page.
//
// RunHttpWorker runs in the forked child and never returns. Its main thread
// only waits for signals; the server's accept loop and connection threads
// are cpp-httplib's. How it ends:
//   SIGTERM, SIGINT   stops accepting, lets open requests finish, exits 0;
//   main process gone (SIGUSR1 through PR_SET_PDEATHSIG): stops accepting,
//                     closes its copy of the socket so the port closes, and
//                     exits after kOrphanLinger unless it is killed first;
//                     the linger lets the manager, which ends the main process
//                     and then each listed child, still find it alive;
//   accept loop fails exits 1; the main process starts a new worker.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace zelko::web {

inline constexpr std::chrono::seconds kOrphanLinger{10};

struct WorkerSettings {
  std::string instanceFolder;
  int port = 0;
};

// `readyFd` gets one byte once the worker accepts connections, then is closed.
[[noreturn]] void RunHttpWorker(int listenFd, pid_t parent, const WorkerSettings& settings, int readyFd);

}  // namespace zelko::web
