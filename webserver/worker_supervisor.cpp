// Forking, reaping, replacing and ending the worker processes; runs on the
// main process's only thread.
#include "webserver/worker_supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/unique_fd.h"

namespace zelko::web {
namespace {

// Both ends of the ready pipe; each closes when it goes away.
struct ReadyPipe {
  UniqueFd read;
  UniqueFd write;
  // The pipe is opened close-on-exec, so neither end reaches a program the worker may run. The
  // parent keeps the read end and the child the write end.
  bool Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read.Reset(fds[0]);
    write.Reset(fds[1]);
    return true;
  }
};

// Waits up to kWorkerReadyTimeout for one byte, restarting after signal interruptions. A timeout,
// a failed poll, or a pipe closed before any byte (read returns 0) all count as not ready.
bool WaitReady(int readFd) {
  pollfd p{readFd, POLLIN, 0};
  int timeoutMs = static_cast<int>(std::chrono::milliseconds(kWorkerReadyTimeout).count());
  int n;
  while ((n = ::poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {
  }
  char byte = 0;
  return n == 1 && ::read(readFd, &byte, 1) == 1;
}

}  // namespace

bool WorkerSupervisor::Start(std::string* error) {
  for (int i = 0; i < kWorkerCount; ++i)
    if (!Spawn(error)) return false;
  return true;
}

bool WorkerSupervisor::Spawn(std::string* error) {
  ReadyPipe ready;
  if (!ready.Open()) {
    *error = std::string("Cannot start a web worker: ") + std::strerror(errno);
    return false;
  }
  pid_t parent = ::getpid();
  std::fflush(nullptr);  // nothing buffered may be written twice
  pid_t pid = ::fork();
  if (pid < 0) {
    *error = std::string("Cannot start a web worker: ") + std::strerror(errno);
    return false;
  }
  if (pid == 0) {
    ready.read.Reset();
    RunHttpWorker(m_listenFd, parent, m_settings, ready.write.release());
  }
  // The parent drops its write end. Otherwise a worker that dies before signalling leaves the pipe
  // open, and the wait runs out the full timeout.
  ready.write.Reset();
  m_workers.push_back({pid, Clock::now()});
  if (m_pidsChanged) m_pidsChanged(Pids());
  if (WaitReady(ready.read.get())) return true;
  *error = "The web worker did not start";
  return false;
}

bool WorkerSupervisor::Tend() {
  bool changed = false;
  for (auto it = m_workers.begin(); it != m_workers.end();) {
    int status = 0;
    if (::waitpid(it->pid, &status, WNOHANG) == it->pid) {
      // A worker that lived less than kRespawnPause, say 0.3 s, pushes the next spawn to 1 s from
      // now. Longer-lived workers are replaced at once.
      if (Clock::now() - it->started < kRespawnPause) m_nextSpawn = Clock::now() + kRespawnPause;
      it = m_workers.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  // changed is set before the attempt because Spawn may fail after the fork, with the new pid
  // already recorded and reported. A failure waits kRespawnPause instead of retrying in this call.
  while (m_workers.size() < static_cast<std::size_t>(kWorkerCount) && Clock::now() >= m_nextSpawn) {
    std::string error;
    changed = true;
    if (!Spawn(&error)) {
      std::fprintf(stderr, "zelkoweb: %s\n", error.c_str());
      m_nextSpawn = Clock::now() + kRespawnPause;
      break;
    }
  }
  return changed;
}

std::vector<pid_t> WorkerSupervisor::Pids() const {
  std::vector<pid_t> pids;
  for (const Worker& worker : m_workers) pids.push_back(worker.pid);
  return pids;
}

void WorkerSupervisor::StopAll() {
  for (const Worker& worker : m_workers) ::kill(worker.pid, SIGTERM);
  auto deadline = Clock::now() + kWorkerStopTimeout;
  while (!m_workers.empty()) {
    // ECHILD means the pid is already reaped or is not a child, so it is dropped rather than
    // waited on until the deadline.
    std::erase_if(m_workers, [](const Worker& worker) {
      int status = 0;
      pid_t done = ::waitpid(worker.pid, &status, WNOHANG);
      return done == worker.pid || (done < 0 && errno == ECHILD);
    });
    if (m_workers.empty()) break;
    if (Clock::now() >= deadline) {
      for (const Worker& worker : m_workers) {
        ::kill(worker.pid, SIGKILL);
        int status = 0;
        ::waitpid(worker.pid, &status, 0);
      }
      m_workers.clear();
      break;
    }
    // Checks every 20 ms, so the kill comes at most about one pause after kWorkerStopTimeout.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace zelko::web
