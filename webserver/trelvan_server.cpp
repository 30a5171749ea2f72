// The main process of one instance; see trelvan_server.h for its steps.
#include "webserver/trelvan_server.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/decimal.h"
#include "platform/listen_socket.h"
#include "webserver/instance_folder.h"
#include "webserver/server_options.h"
#include "webserver/start_report.h"
#include "webserver/worker_supervisor.h"
#include "webserver/zelkoweb.h"

namespace zelko::web {
namespace {

// Blocks the signals that the main loop takes with sigtimedwait, and puts
// the caller's mask back when the server returns.
class BlockedSignals {
 public:
  BlockedSignals() {
    sigemptyset(&m_set);
    for (int sig : {SIGTERM, SIGINT, SIGCHLD}) sigaddset(&m_set, sig);
    m_blocked = ::pthread_sigmask(SIG_BLOCK, &m_set, &m_saved) == 0;
  }
  ~BlockedSignals() {
    if (m_blocked) ::pthread_sigmask(SIG_SETMASK, &m_saved, nullptr);
  }
  bool Blocked() const { return m_blocked; }
  BlockedSignals(const BlockedSignals&) = delete;
  BlockedSignals& operator=(const BlockedSignals&) = delete;

  // The next stop signal within `timeout`, or 0; -1 when signals cannot be
  // waited for (the caller stops rather than poll without a pause).
  int WaitForStop(std::chrono::milliseconds timeout) const {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
    timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    int sig = ::sigtimedwait(&m_set, nullptr, &wait);
    if (sig < 0) return errno == EAGAIN || errno == EINTR ? 0 : -1;
    return sig == SIGTERM || sig == SIGINT ? sig : 0;
  }

 private:
  sigset_t m_set;
  sigset_t m_saved;
  bool m_blocked = false;
};

// Every failure goes into error.log for the manager and onto standard error
// for whoever runs zelko by hand.
int Fail(const ServerOptions& options, const std::string& reason, int code) {
  std::fprintf(stderr, "zelko: %s\n", OneLine(reason).c_str());
  ReportError(options.reportFolder, reason);
  return code;
}

bool WantsUsage(int argc, char** argv) {
  if (argc <= 1) return true;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0) return true;
  return false;
}

void Serve(const InstanceFolder& folder, WorkerSupervisor& workers, const BlockedSignals& signals) {
  using Clock = std::chrono::steady_clock;
  const std::chrono::seconds grace = StopGrace(std::getenv(kStopGraceVariable));
  bool stopTaken = false;
  Clock::time_point giveUp{};
  int sig;
  while ((sig = signals.WaitForStop(kPollInterval)) == 0) {
    // Replacements are written into child.pid as they are forked. While one
    // is held back (a worker that keeps failing) none runs, and child.pid
    // keeps its last ids rather than becoming empty.
    workers.Tend();
    if (!stopTaken && folder.TakeStopRequest()) {
      stopTaken = true;
      giveUp = Clock::now() + grace;
    }
    if (stopTaken && Clock::now() >= giveUp) return;
  }
  if (sig < 0) std::fprintf(stderr, "zelko: cannot wait for signals (%s); stopping\n", std::strerror(errno));
}

int RunInstance(const ServerOptions& options) {
  InstanceFolder folder(options.instanceFolder);
  if (!folder.Exists()) return Fail(options, "Instance folder not found: " + folder.path(), kExitNoInstanceFolder);
  std::string error;
  if (!folder.Prepare(&error)) return Fail(options, error, kExitCannotPrepare);
  if (!folder.Lock(&error)) return Fail(options, error, kExitFolderInUse);
  // A stop request from before this start (a cancelled stop) is not meant for
  // this run; the manager asks only once the port answers.
  folder.TakeStopRequest();
  UniqueFd listener = ListenOnAllAddresses(options.port, SocketMode::NonBlocking, &error);
  if (!listener.valid()) return Fail(options, error, kExitCannotListen);

  BlockedSignals signals;
  if (!signals.Blocked()) return Fail(options, "Cannot block the stop signals", kExitWorkerFailed);
  std::string pidError;  // of the start; later ones are only shown
  bool started = false;
  WorkerSupervisor workers(listener.get(), WorkerSettings{options.instanceFolder, options.port},
                           [&](const std::vector<pid_t>& pids) {
                             std::string reason;
                             if (folder.WritePidFiles(::getpid(), pids, &reason)) return;
                             if (started)
                               std::fprintf(stderr, "zelko: %s\n", reason.c_str());
                             else if (pidError.empty())
                               pidError = reason;
                           });
  if (!workers.Start(&error)) return Fail(options, error, kExitWorkerFailed);
  if (!pidError.empty()) return Fail(options, pidError, kExitCannotPrepare);
  started = true;
  ReportSuccess(options.reportFolder, "Serving " + folder.path() + " on port " + std::to_string(options.port));
  Serve(folder, workers, signals);
  workers.StopAll();
  return kExitOk;
}

}  // namespace

std::chrono::seconds StopGrace(const char* value) {
  if (value == nullptr) return kStopGrace;
  std::optional<long long> seconds = ParseDecimal(value, 0, 3600);
  return seconds ? std::chrono::seconds(*seconds) : kStopGrace;
}

int TrelvanServerMain(int argc, char** argv) {
  if (WantsUsage(argc, argv)) std::fputs(kUsage, stderr);
  ParsedOptions parsed = ParseServerOptions(argc, argv);
  if (!parsed.ok()) return Fail(parsed.options, parsed.error, kExitBadArguments);
  return RunInstance(parsed.options);
}

}  // namespace zelko::web
