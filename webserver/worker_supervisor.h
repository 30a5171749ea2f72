// The main process's care of its worker processes: it forks them on the
// shared listening socket, notices when one ends (without a stop) and forks
// a replacement, and ends them all on the way out.
//
// Used by the main process's single thread only, with SIGCHLD blocked or
// left at its default; ended workers are reaped here, so none stays a zombie.
// A worker that ends within kRespawnPause of its start is replaced only
// after that pause, so a worker that cannot run does not spin.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "webserver/http_worker.h"

namespace zelko::web {

inline constexpr int kWorkerCount = 1;
inline constexpr std::chrono::seconds kWorkerReadyTimeout{5};
inline constexpr std::chrono::seconds kRespawnPause{1};
inline constexpr std::chrono::seconds kWorkerStopTimeout{5};

class WorkerSupervisor {
 public:
  // Told the ids of the running workers whenever they change and some run:
  // right after each fork (before the new worker is ready), so the pid file
  // names a replacement from its first moment.
  using PidsChanged = std::function<void(const std::vector<pid_t>&)>;

  WorkerSupervisor(int listenFd, WorkerSettings settings, PidsChanged pidsChanged = {})
      : m_listenFd(listenFd), m_settings(std::move(settings)), m_pidsChanged(std::move(pidsChanged)) {}
  ~WorkerSupervisor() { StopAll(); }
  WorkerSupervisor(const WorkerSupervisor&) = delete;
  WorkerSupervisor& operator=(const WorkerSupervisor&) = delete;

  // Forks kWorkerCount workers and waits until each accepts connections.
  bool Start(std::string* error);
  // Reaps ended workers and replaces them; true when the ids changed.
  bool Tend();
  std::vector<pid_t> Pids() const;
  // SIGTERM to every worker; SIGKILL to those still there after kWorkerStopTimeout.
  void StopAll();

 private:
  using Clock = std::chrono::steady_clock;
  struct Worker {
    pid_t pid;
    Clock::time_point started;
  };

  bool Spawn(std::string* error);

  int m_listenFd;
  WorkerSettings m_settings;
  PidsChanged m_pidsChanged;
  std::vector<Worker> m_workers;
  Clock::time_point m_nextSpawn{};
};

}  // namespace zelko::web
