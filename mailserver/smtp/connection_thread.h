// ConnectionThread: the thread that serves one accepted SMTP connection,
// and its watchdog, a job of the server's one deadline thread (the
// context's DeadlineWatch).
//
// The ConnectionThread owns the dialogue: greeting, one command at a time,
// the hand-over of each received message to RouteMail. The watchdog ends a
// connection that has lasted longer than its limit (120 minutes), without a
// reply. Both hold the connection's WatchdogTicket; whichever finishes first
// wins its claim and ends the connection, the other does nothing more:
//  - the ConnectionThread first: it drops the watchdog's job, closes the
//    socket and frees the record;
//  - the watchdog (or a server stop) first: it shuts the socket down; the
//    ConnectionThread's next receive fails and it ends without touching the
//    record. The record and socket are released when the last of the two
//    lets go of the ticket.
// A command must arrive whole within the context's idle limit (5 minutes),
// and in DATA the client may stay silent no longer; past it the connection
// is closed without a reply. Failures (client gone, command too long or too
// slow, thread cannot start) end this connection only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "mailserver/context/mail_constants.h"
#include "mailserver/context/mail_context.h"
#include "mailserver/smtp/connection_registry.h"
#include "mailserver/smtp/message_reception.h"
#include "mailserver/smtp/route_mail.h"
#include "mailserver/smtp/smtp_connection.h"
#include "platform/stop_flag.h"

namespace zelko::mail {

// Starts `body` on a thread of the registry (ConnectionRegistry::
// StartThread, which owns and joins it); false when no thread can be
// started (the body, and what it holds, is then dropped). Tests wrap it.
using ThreadStarter = std::function<bool(ConnectionRegistry& registry, std::function<void()> body)>;
bool StartRegistryThread(ConnectionRegistry& registry, std::function<void()> body);

// Takes a received message over, with the context of the connection's
// server. Runs on the connection thread before the "250 Message received"
// reply is sent; false when the message could not be kept, which the client
// then hears instead.
using RouteHook = std::function<bool(const MailContext& context, const ReceivedMail& mail)>;

struct ConnectionSettings {
  std::chrono::milliseconds watchdogLimit = kConnectionWatchdogLimit;
  ThreadStarter startThread = StartRegistryThread;
  ReceptionHooks reception;
  RouteHook routeMail = RouteMail;
};

class WatchdogTicket {
 public:
  // `place` counts the connection in its registry until the ticket goes.
  WatchdogTicket(std::shared_ptr<ConnectionRegistry::Place> place, std::unique_ptr<SmtpConnection> connection,
                 std::chrono::milliseconds limit);

  // True for exactly one caller over the ticket's life.
  bool Claim() { return !m_claimed.exchange(true); }
  bool claimed() const { return m_claimed.load(); }
  // From outside the connection thread (watchdog, server stop): ends the
  // connection if nobody has yet.
  void EndFromOutside();
  // From the connection thread: ends the connection if nobody has yet.
  void EndFromConnectionThread();
  std::chrono::milliseconds limit() const { return m_limit; }

  SmtpConnection& connection() { return *m_connection; }
  ConnectionRegistry& registry() { return m_place->registry(); }

 private:
  // Destroyed last: the connection counts until everything else is gone.
  const std::shared_ptr<ConnectionRegistry::Place> m_place;
  std::unique_ptr<SmtpConnection> m_connection;
  const std::chrono::milliseconds m_limit;
  const int m_socket;
  std::atomic<bool> m_claimed{false};
};

void ConnectionThread(std::shared_ptr<ConnectionRegistry::Place> place, std::unique_ptr<SmtpConnection> connection,
                      const ConnectionSettings& settings);

// Counts a new record in `registry` and hands it to a ConnectionThread of its
// own; when the registry is stopped or the thread cannot be started the
// connection is closed, and when a connection limit is reached it is closed
// after "421 Too many connections, try again later". The record carries the
// server's context.
void StartConnection(std::unique_ptr<SmtpConnection> connection, const ConnectionSettings& settings,
                     ConnectionRegistry& registry);

}  // namespace zelko::mail
