// The SMTP listener: the listening socket and the accept loop that hands
// every accepted connection to a ConnectionThread of its own at once.
#pragma once

#include <atomic>
#include <memory>

#include "mailserver/context/mail_context.h"
#include "mailserver/smtp/connection_registry.h"
#include "mailserver/smtp/connection_thread.h"
#include "platform/unique_fd.h"

namespace zelko::mail {

// A TCP socket bound to every local address on `port`, IPv6 and IPv4 alike
// (IPv4 only on a machine without IPv6), with SO_REUSEADDR,
// SO_KEEPALIVE and (where allowed) SO_DEBUG; invalid on failure, with the
// system's error number in *error (when not null).
UniqueFd OpenListenSocket(int port, int* error = nullptr);

// listen() with the longest queue of pending connections this system allows
// (SOMAXCONN): a burst of clients is queued by the kernel, not dropped.
bool StartListening(int fd);

// The port a socket is bound to; 0 when it cannot be told.
int BoundPort(int fd);

// What every accepted connection is started with.
struct AcceptTarget {
  std::shared_ptr<const MailContext> context;
  ConnectionSettings settings;
  std::shared_ptr<ConnectionRegistry> registry;
};

// Accepts on `listenFd` until `stopping` is raised (shut the socket down to
// wake a pending accept), waiting kAcceptWait after each accept.
void AcceptLoop(int listenFd, const std::atomic<bool>& stopping, const AcceptTarget& target);

}  // namespace zelko::mail
