// A worker process of the web server: it serves HTTP with libmicrohttpd on
// the listening socket that the main process opened and shares with it: the
// instance's "www" folder as static files and the status page.
//
// The library runs an epoll event loop on a small pool of threads, so slow or
// idle clients cost a little memory each and never a thread: they cannot
// starve the others. What one client may cost is bounded:
//   - request line and headers at most kMaxHeadBytes and kMaxHeaderLines
//     lines, else 431 and the connection closes (the library's per-connection
//     memory pool, freed when the connection closes, enforces the size too);
//   - the head must be complete within kHeadTimeout of the connection or of
//     the previous response (head_watch.h); silence ends a connection after
//     kIdleTimeout;
//   - no request body is read: only GET and HEAD are served (405 otherwise);
//   - files only from inside www, at most one byte range (static_files.h).
//
// RunHttpWorker runs in the forked child and never returns. Its main thread
// waits for signals and, between them, enforces the head deadlines and checks
// that the main process still lives. How it ends:
//   SIGTERM, SIGINT   stops accepting, lets open requests finish for up to
//                     kDrainTime, exits 0;
//   main process gone (SIGUSR1 through PR_SET_PDEATHSIG, or its parent id
//                     changed): stops accepting and closes its copy of the
//                     socket at once so the port closes, and exits after
//                     kOrphanLinger (well within a second) unless it is
//                     killed first: the manager, which ends the main process
//                     and then each listed child right away, still finds it;
//   the library fails to start: exits 1; the main process starts a new worker.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace zelko::web {

inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;
inline constexpr std::size_t kMaxHeaderLines = 100;
inline constexpr std::chrono::seconds kIdleTimeout{10};
inline constexpr std::chrono::milliseconds kOrphanLinger{500};
inline constexpr std::chrono::milliseconds kDrainTime{1000};
inline constexpr unsigned kServingThreads = 4;
inline constexpr unsigned kMaxConnections = 4000;

struct WorkerSettings {
  std::string instanceFolder;
  int port = 0;
};

// `readyFd` gets one byte once the worker accepts connections, then is closed.
[[noreturn]] void RunHttpWorker(int listenFd, pid_t parent, const WorkerSettings& settings, int readyFd);

}  // namespace zelko::web
