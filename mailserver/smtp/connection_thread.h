// ConnectionThread and ConnectionWatchdog: the two threads that serve one
// accepted SMTP connection.
//
// The ConnectionThread owns the dialogue: greeting, one command at a time,
// the hand-over of each received message to RouteMail. The watchdog ends a
// connection that has lasted longer than its limit (120 minutes), without a
// reply. Both hold the connection's WatchdogTicket; whichever finishes first
// wins its claim and ends the connection, the other does nothing more:
//  - the ConnectionThread first: it closes the socket, frees the record and
//    wakes the watchdog, which ends at once;
//  - the watchdog (or a server stop) first: it shuts the socket down and
//    raises the stop flag; the ConnectionThread's next receive fails and it
//    ends without touching the record. The record and socket are released
//    when the last of the two threads lets go of the ticket.
// Failures (client gone, command too long, thread cannot start) end this
// connection only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "mailserver/context/mail_constants.h"
#include "mailserver/smtp/message_reception.h"
#include "mailserver/smtp/route_mail.h"
#include "mailserver/smtp/smtp_connection.h"
#include "mailserver/spool/line_buffer.h"

namespace zelko::mail {

// Starts `body` on a thread of its own; false when no thread can be started
// (the body, and what it holds, is then dropped).
using ThreadStarter = std::function<bool(std::function<void()> body)>;
bool StartDetachedThread(std::function<void()> body);

class WatchdogTicket;

// Keeps the live connections of a server, so that a stop can end them; a
// connection added after the stop is ended at once.
class ConnectionRegistry {
 public:
  void Add(const std::shared_ptr<WatchdogTicket>& ticket);
  void StopAll();

 private:
  std::mutex m_mutex;
  std::vector<std::weak_ptr<WatchdogTicket>> m_tickets;
  bool m_stopped = false;
};

// Takes a received message over: the connection's line buffer and a copy of
// its record (sender, recipients, received file). Runs on the connection
// thread after the "250 Message received" reply has been sent.
using RouteHook = std::function<void(LineBuffer& lineBuffer, std::unique_ptr<SmtpConnection> copy)>;

struct ConnectionSettings {
  std::chrono::milliseconds watchdogLimit = kConnectionWatchdogLimit;
  ThreadStarter startThread = StartDetachedThread;
  ReceptionHooks reception;
  RouteHook routeMail = RouteMail;
  std::shared_ptr<ConnectionRegistry> registry;
};

class WatchdogTicket {
 public:
  WatchdogTicket(std::unique_ptr<SmtpConnection> connection, std::unique_ptr<LineBuffer> lineBuffer,
                 std::chrono::milliseconds limit);

  // True for exactly one caller over the ticket's life.
  bool Claim() { return !m_claimed.exchange(true); }
  bool claimed() const { return m_claimed.load(); }
  // From outside the connection thread (watchdog, server stop): ends the
  // connection if nobody has yet.
  void EndFromOutside();
  // From the connection thread: ends the connection if nobody has yet.
  void EndFromConnectionThread();
  // The watchdog's wait; true when the limit passed before anybody ended
  // the connection.
  bool WaitForLimit();

  SmtpConnection& connection() { return *m_connection; }
  LineBuffer& lineBuffer() { return *m_lineBuffer; }

 private:
  void WakeWatchdog();

  std::unique_ptr<SmtpConnection> m_connection;
  std::unique_ptr<LineBuffer> m_lineBuffer;
  const std::chrono::milliseconds m_limit;
  const int m_socket;
  std::atomic<bool> m_claimed{false};
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_ended = false;
};

void ConnectionThread(std::unique_ptr<SmtpConnection> connection, const ConnectionSettings& settings);
void ConnectionWatchdog(std::shared_ptr<WatchdogTicket> ticket);

// Hands a new record to a ConnectionThread of its own; when the thread
// cannot be started the connection is closed.
void StartConnection(std::unique_ptr<SmtpConnection> connection, const ConnectionSettings& settings);

// Threads of connections now alive (connection threads and watchdogs).
struct ConnectionCounts {
  int connectionThreads = 0;
  int watchdogs = 0;
  int endedByConnectionThread = 0;
  int endedFromOutside = 0;
};
ConnectionCounts CurrentConnectionCounts();

}  // namespace zelko::mail
