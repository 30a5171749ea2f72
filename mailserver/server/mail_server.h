// MailServer: start-up, listener and stop of the SMTP server.
//
// Start: probe the port (in use: nothing is created), take the start folder
// (unreadable: nothing is created either), make the spool folders, set the
// process-wide values, then start the ListenerThread (listening socket, host
// name, accept loop) and the SenderThread. WaitUntilReady returns once the
// listener listens or has failed. Stop wakes and joins the sender, closes the
// listening socket and ends every live connection; files already written
// stay. The listener owns the listening socket; each accepted connection goes
// to a ConnectionThread of its own at once.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "mailserver/server/sender_thread.h"
#include "mailserver/smtp/connection_thread.h"
#include "platform/unique_fd.h"

namespace zelko::mail {

enum class StartResult { Started, PortInUse, StartFolderUnreadable, ListenFailed };

struct ServerOptions {
  int port = kDefaultPort;  // 0: any free port (tests)
  std::string startFolder;  // empty: the current folder
  ConnectionSettings connection;
  // Body of the sender thread; it ends when the SenderStop asks it to.
  std::function<void(SenderStop&)> sender = SenderThread;
};

// A TCP socket bound to every local address on `port`, with SO_REUSEADDR,
// SO_KEEPALIVE and (where allowed) SO_DEBUG; invalid on failure.
UniqueFd OpenListenSocket(int port);

// ZELKOMAIL_PORT when it holds a port number, else 25.
int PortFromEnvironment();

// The messages of a failed start, "caption: text": the port cannot be had;
// the current folder cannot be read.
std::string PortErrorMessage();
std::string StartFolderErrorMessage();

class MailServer {
 public:
  explicit MailServer(ServerOptions options);
  ~MailServer();
  MailServer(const MailServer&) = delete;
  MailServer& operator=(const MailServer&) = delete;

  // PortInUse or StartFolderUnreadable before anything is created; else the
  // threads are started.
  StartResult Start();
  // Started once the listener listens, ListenFailed when it could not.
  StartResult WaitUntilReady();
  // The port the listener is bound to (after WaitUntilReady).
  int port() const { return m_boundPort.load(); }
  // Stops listening and ends the live connections; true when all their
  // threads ended within `wait`.
  bool Stop(std::chrono::milliseconds wait = std::chrono::seconds(5));

 private:
  void ListenerThread();
  void AcceptLoop();

  ServerOptions m_options;
  std::shared_ptr<ConnectionRegistry> m_registry = std::make_shared<ConnectionRegistry>();
  UniqueFd m_listenSocket;
  std::atomic<int> m_listenFd{-1};
  std::atomic<int> m_boundPort{0};
  std::atomic<bool> m_stopping{false};
  std::promise<bool> m_readyPromise;
  std::shared_future<bool> m_ready = m_readyPromise.get_future().share();
  SenderStop m_senderStop;
  std::thread m_listener;
  std::thread m_sender;
};

}  // namespace zelko::mail
