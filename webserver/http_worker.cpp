// The serving worker process: cpp-httplib on the shared socket, ended by
// signals only; see http_worker.h for how each one ends it.
#include "webserver/http_worker.h"

#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "common/instance_layout.h"
#include "userdb/user_file.h"
#include "webserver/status_page.h"

namespace zelko::web {
namespace {

// cpp-httplib opens its own listening socket; this one serves on a socket
// that is already open, and can let go of it without shutting it down (a
// shutdown would close the port for the other processes sharing it too).
class SharedSocketServer : public httplib::Server {
 public:
  void Adopt(int fd) { svr_sock_ = fd; }
  // The accept loop notices within the idle interval and returns.
  void Release() { svr_sock_ = INVALID_SOCKET; }
};

void Configure(SharedSocketServer& server, const WorkerSettings& settings) {
  std::string www = WwwFolderOf(settings.instanceFolder);
  std::error_code ec;
  if (std::filesystem::is_directory(www, ec)) server.set_mount_point("/", www);
  server.Get(kStatusPagePath, [settings](const httplib::Request& request, httplib::Response& response) {
    if (!IsLocalClient(request.remote_addr, request.local_addr)) {
      response.status = 403;
      response.set_content("The status page is shown on this machine only.\n", "text/plain");
      return;
    }
    std::string error;
    auto users = userdb::ListUsers(settings.instanceFolder, &error);
    response.set_content(RenderStatusPage(settings.instanceFolder, settings.port, users, error),
                         "text/html; charset=utf-8");
  });
  server.set_idle_interval(0, 100 * 1000);
  server.set_keep_alive_timeout(2);
  server.set_payload_max_length(64 * 1024);
}

sigset_t WorkerSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2}) sigaddset(&set, sig);
  return set;
}

bool WaitUntilRunning(const SharedSocketServer& server) {
  for (int i = 0; i < 400; ++i) {
    if (server.is_running()) return true;
    ::usleep(5000);
  }
  return false;
}

void Linger() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  timespec linger{kOrphanLinger.count(), 0};
  ::sigtimedwait(&stop, nullptr, &linger);
}

}  // namespace

void RunHttpWorker(int listenFd, pid_t parent, const WorkerSettings& settings, int readyFd) {
  // Signals are taken by the main thread only; threads started below inherit the mask.
  // Without either the worker could not be stopped or would outlive its main
  // process unnoticed: it ends, and the main process reports a failed start.
  sigset_t signals = WorkerSignals();
  if (::pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGUSR1) != 0) ::_exit(1);
  bool orphaned = ::getppid() != parent;

  SharedSocketServer server;
  Configure(server, settings);
  server.Adopt(listenFd);
  std::atomic<bool> released{false};
  std::thread serving([&] {
    server.listen_after_bind();
    if (!released) ::kill(::getpid(), SIGUSR2);  // the accept loop failed on its own
  });
  if (WaitUntilRunning(server)) {
    char ready = 'r';
    [[maybe_unused]] ssize_t n = ::write(readyFd, &ready, 1);
  }
  ::close(readyFd);

  int sig = orphaned ? SIGUSR1 : -1;
  while (sig < 0) {
    sig = ::sigwaitinfo(&signals, nullptr);
    if (sig < 0 && errno != EINTR) sig = SIGTERM;  // cannot wait for signals: end as if stopped
  }
  released = true;
  server.Release();
  serving.join();
  if (sig == SIGUSR1) {
    ::close(listenFd);
    Linger();
  }
  ::_exit(sig == SIGUSR2 ? 1 : 0);
}

}  // namespace zelko::web
