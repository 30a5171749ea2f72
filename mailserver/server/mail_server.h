// MailServer: start-up, listener and stop of the SMTP server.
//
// Start: probe the port (in use: nothing is created), take the start folder
// (unreadable: nothing is created either), make the spool folders, find the
// host name and local addresses, and fix all of them in the MailContext;
// only then start the listener thread (listening socket, accept loop) and
// the SenderThread, each with the context. WaitUntilReady returns once the
// listener listens or has failed. Stop wakes and joins the sender (which
// ends its attempts without settling them: their backups stay), closes the
// listening socket, shuts every live connection's socket down and joins
// their threads; files already written stay.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/mail_port.h"
#include "mailserver/context/mail_context.h"
#include "mailserver/server/sender_thread.h"
#include "mailserver/smtp/connection_registry.h"
#include "mailserver/smtp/connection_thread.h"
#include "platform/clock.h"
#include "platform/unique_fd.h"

namespace zelko::mail {

enum class StartResult {
  Started,
  PortInUse,
  StartFolderUnreadable,
  StartFolderUnsafe,
  ReceiveFolderUnsafe,
  ListenFailed
};

struct ServerOptions {
  int port = kDefaultMailPort;  // 0: any free port (tests)
  std::string startFolder;      // empty: the current folder
  ConnectionSettings connection;
  MailLimits limits;  // LimitsFromEnvironment() in zelkomail
  // Dates, names and paces everything the server does (tests: a ManualClock).
  Clock* clock = &RealClock();
  // Body of the sender thread; it ends when the StopFlag asks it to.
  std::function<void(StopFlag&, const SenderInput&)> sender = SenderThread;
  // Where exchangers are asked (tests: a table); empty: "mail_dns.inf".
  ExchangerQuery lookupMx;
};

// The line that refuses a ZELKOMAIL_PORT value (MailPortFromEnvironment
// gave nothing: the server refuses to start).
std::string BadPortMessage(const char* value);

// The stop signals (SIGTERM, SIGINT), blocked in the calling thread and in
// every thread it starts afterwards, so that WaitForStopSignal takes them.
class StopSignals {
 public:
  // 0, or the error number of the failed pthread_sigmask.
  int Block();
  // The signal taken; nothing (with the error number) when the wait failed.
  std::optional<int> Wait(int& error);

 private:
  sigset_t m_set{};
};

// The messages of a failed start, "caption: text": the port cannot be had;
// the current folder cannot be read.
std::string PortErrorMessage();
std::string StartFolderErrorMessage();
// Why the start folder may not hold the spool: "" when it may; "it is the
// root folder" or "it is the home folder of its user" (the spool's folders
// would land among everything else there, and the start sweeps one of
// them), "it belongs to another user" or "other users may write into it"
// (whoever may write there may read or replace every message).
std::string UnsafeFolderReason(const std::string& folder);
// "Zelko Mail Server Error: the working folder FOLDER is not safe: REASON".
std::string StartFolderUnsafeMessage(const std::string& folder, const std::string& reason);
// Why the receive folder "tmp" may not take received messages, seen with
// lstat: "" when it is a real folder of this user with mode 0700; else "it
// is not a folder" (a link among them), "it belongs to another user", "its
// mode is 0755, not 0700", or "it cannot be read".
std::string UnsafeReceiveFolderReason(const std::string& folder);
// "Zelko Mail Server Error: the receive folder FOLDER is not safe: REASON".
std::string ReceiveFolderUnsafeMessage(const std::string& folder, const std::string& reason);
// A listener that failed with the system's error number `error`: the text
// above when the port is taken (EADDRINUSE), else the port and the system's
// reason, e.g. "...: port(25) initialization error!!!\nPermission denied. ...".
std::string ListenErrorMessage(int port, int error);

class MailServer {
 public:
  explicit MailServer(ServerOptions options);
  ~MailServer();
  MailServer(const MailServer&) = delete;
  MailServer& operator=(const MailServer&) = delete;

  // PortInUse, StartFolderUnreadable or StartFolderUnsafe before anything
  // is created, ReceiveFolderUnsafe before anything is created but tmp
  // itself (made 0700 when it was missing); else the threads are started.
  StartResult Start();
  // Started once the listener listens, ListenFailed when it could not.
  StartResult WaitUntilReady();
  // The port the listener is bound to (after WaitUntilReady).
  int port() const { return m_boundPort.load(); }
  // The error number of a failed listener (after WaitUntilReady gave ListenFailed).
  int listenError() const { return m_listenError.load(); }
  // The folder the server works in (after Start).
  const std::string& startFolder() const { return m_startFolder; }
  // The start-up values (after a successful Start; empty before).
  std::shared_ptr<const MailContext> context() const { return m_context; }
  const MailCounters& counters() const { return *m_counters; }
  ConnectionCounts connectionCounts() const { return m_registry->counts(); }
  // Stops listening, ends the live connections (their sockets shut down)
  // and joins every thread the server started; true when all connections
  // had ended within `wait`.
  bool Stop(std::chrono::milliseconds wait = std::chrono::seconds(5));

 private:
  void ListenerThread();

  ServerOptions m_options;
  std::shared_ptr<const MailContext> m_context;
  std::shared_ptr<MailCounters> m_counters = std::make_shared<MailCounters>();
  std::shared_ptr<ConnectionRegistry> m_registry;
  UniqueFd m_listenSocket;
  std::atomic<int> m_listenFd{-1};
  std::atomic<int> m_boundPort{0};
  std::atomic<int> m_listenError{0};
  std::chrono::system_clock::time_point m_startedAt;
  std::string m_startFolder;  // the folder Start chose  // files in tmp from before it are left over
  std::atomic<bool> m_stopping{false};
  std::promise<bool> m_readyPromise;
  std::shared_future<bool> m_ready = m_readyPromise.get_future().share();
  StopFlag m_senderStop;
  std::thread m_listener;
  std::thread m_sender;
};

}  // namespace zelko::mail
