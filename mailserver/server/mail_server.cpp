// Start-up, listener thread and stop.
#include "mailserver/server/mail_server.h"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/local_address.h"
#include "common/mail_port.h"
#include "mailserver/context/host_identity.h"
#include "mailserver/control/mail_queue.h"
#include "mailserver/smtp/listener.h"
#include "mailserver/spool/spool_files.h"
#include "mailserver/text/stamps.h"
#include "platform/decimal.h"

namespace zelko::mail {
namespace {

std::string CurrentFolder() {
  std::error_code error;
  auto folder = std::filesystem::current_path(error);
  return error ? std::string() : folder.string();
}

}  // namespace

std::string BadPortMessage(const char* value) {
  return std::string(kMailPortVariable) + " is not a port number (1-65535): \"" + (value ? value : "") + "\"";
}

int StopSignals::Block() {
  sigemptyset(&m_set);
  sigaddset(&m_set, SIGTERM);
  sigaddset(&m_set, SIGINT);
  return ::pthread_sigmask(SIG_BLOCK, &m_set, nullptr);
}

std::optional<int> StopSignals::Wait(int& error) {
  int signal = 0;
  do {
    error = ::sigwait(&m_set, &signal);
  } while (error == EINTR);
  if (error != 0) return std::nullopt;
  return signal;
}

std::string PortErrorMessage() { return std::string(kErrorCaption) + ": " + kPortInUseText; }

std::string ListenErrorMessage(int port, int error) {
  if (error == EADDRINUSE || error == 0) return PortErrorMessage();
  std::string text = std::string(kErrorCaption) + ": port(" + std::to_string(port) + ") initialization error!!!\n" +
                     std::strerror(error) + ".";
  // The one a user meets first: port 25 as a user without the right.
  if (error == EACCES && port < 1024) text += " Ports below 1024 need root or the cap_net_bind_service capability.";
  return text;
}

std::string StartFolderErrorMessage() { return std::string(kErrorCaption) + ": " + kStartFolderUnreadableText; }

namespace {

std::string RealPath(const char* path) {
  if (path == nullptr || *path == '\0') return {};
  char resolved[PATH_MAX];
  return ::realpath(path, resolved) ? std::string(resolved) : std::string();
}

// The home folders of the server's user: $HOME and the user database's.
bool IsHomeFolder(const std::string& real) {
  if (real == RealPath(std::getenv("HOME"))) return true;
  const passwd* user = ::getpwuid(::geteuid());
  return user != nullptr && real == RealPath(user->pw_dir);
}

}  // namespace

std::string UnsafeFolderReason(const std::string& folder) {
  if (const std::string real = RealPath(folder.c_str()); !real.empty()) {
    if (real == "/") return "it is the root folder";
    if (IsHomeFolder(real)) return "it is the home folder of its user";
  }
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return {};  // made or refused later
  if (info.st_uid != ::geteuid()) return "it belongs to another user";
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "other users may write into it";
  return {};
}

std::string StartFolderUnsafeMessage(const std::string& folder, const std::string& reason) {
  return std::string(kErrorCaption) + ": the working folder " + folder + " is not safe: " + reason;
}

std::string UnsafeReceiveFolderReason(const std::string& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return "it cannot be read";
  if (!S_ISDIR(info.st_mode)) return "it is not a folder";
  if (info.st_uid != ::geteuid()) return "it belongs to another user";
  if (const unsigned mode = info.st_mode & 07777; mode != 0700) {
    char text[64];
    std::snprintf(text, sizeof text, "its mode is %04o, not 0700", mode);
    return text;
  }
  return {};
}

std::string ReceiveFolderUnsafeMessage(const std::string& folder, const std::string& reason) {
  return std::string(kErrorCaption) + ": the receive folder " + folder + " is not safe: " + reason;
}

MailServer::MailServer(ServerOptions options)
    : m_options(std::move(options)),
      m_registry(std::make_shared<ConnectionRegistry>(
          ConnectionLimits{m_options.limits.maxConnections, m_options.limits.maxConnectionsPerClient})) {}

MailServer::~MailServer() { Stop(); }

StartResult MailServer::Start() {
  if (ProbePort(m_options.port)) return StartResult::PortInUse;
  m_startedAt = std::chrono::system_clock::now();
  // Without a start folder the spool paths would land in the root folder.
  std::string startFolder = m_options.startFolder.empty() ? CurrentFolder() : m_options.startFolder;
  if (startFolder.empty()) return StartResult::StartFolderUnreadable;
  m_startFolder = startFolder;
  if (!UnsafeFolderReason(startFolder).empty()) return StartResult::StartFolderUnsafe;
  SpoolFolders folders = SpoolFoldersOf(startFolder);
  // The start sweeps tmp: it must be ours alone, never followed elsewhere.
  ::mkdir(folders.receive.c_str(), 0700);
  if (!UnsafeReceiveFolderReason(folders.receive).empty()) return StartResult::ReceiveFolderUnsafe;
  // A folder that cannot be made shows up later, when something is written.
  MakeFolders(folders.send);
  MakeFolders(folders.thirdSpool);
  // Everything the threads read is fixed here, before the first of them.
  SetNowStampWait(m_options.limits.pacing.nowStamp);
  if (m_options.limits.delivery.wakeOnQueued) m_counters->mailQueued = [this] { m_senderStop.Nudge(); };
  auto context = std::make_shared<MailContext>(
      *BuildMailContext(startFolder, DiscoverHostIdentity(), m_counters, m_options.limits, *m_options.clock));
  context->lookupMx = m_options.lookupMx;
  context->deadlines = std::make_shared<DeadlineWatch>(*m_options.clock);
  m_context = std::move(context);
  FinishInterruptedActions(m_context->folders, *m_options.clock);
  m_listener = std::thread([this] { ListenerThread(); });
  m_sender = std::thread([this, input = SenderInput{m_context, m_counters}] { m_options.sender(m_senderStop, input); });
  return StartResult::Started;
}

StartResult MailServer::WaitUntilReady() {
  if (!m_listener.joinable()) return StartResult::ListenFailed;
  return m_ready.get() ? StartResult::Started : StartResult::ListenFailed;
}

void MailServer::ListenerThread() {
  int error = 0;
  m_listenSocket = OpenListenSocket(m_options.port, &error);
  if (!m_listenSocket.valid()) {
    m_listenError = error;
    m_readyPromise.set_value(false);
    return;
  }
  if (!StartListening(m_listenSocket.get())) {
    m_listenError = errno;
    m_listenSocket.Reset();
    m_readyPromise.set_value(false);
    return;
  }
  // The port is ours, so no other server works in this folder: what a
  // server that ended while receiving left in tmp is nobody's message.
  RemoveLeftReceivedFiles(m_context->folders.receive, m_startedAt);
  m_boundPort = BoundPort(m_listenSocket.get());
  m_listenFd = m_listenSocket.get();
  m_readyPromise.set_value(true);
  // A stop that came before the descriptor was published finds it here.
  if (m_stopping) return;
  AcceptLoop(m_listenSocket.get(), m_stopping, AcceptTarget{m_context, m_options.connection, m_registry});
}

bool MailServer::Stop(std::chrono::milliseconds wait) {
  if (m_stopping.exchange(true)) return true;
  m_senderStop.Raise();
  if (int fd = m_listenFd.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);  // wakes the pending accept
  if (m_listener.joinable()) m_listener.join();
  if (m_sender.joinable()) m_sender.join();
  m_listenSocket.Reset();
  m_registry->StopAll();
  bool empty = m_registry->WaitUntilEmpty(wait);
  // Every connection's socket is shut down: its thread ends, and is joined.
  m_registry->JoinAll();
  if (m_context) m_context->deadlines->Stop();
  return empty;
}

}  // namespace zelko::mail
