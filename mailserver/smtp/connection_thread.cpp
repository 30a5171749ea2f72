// Connection thread, watchdog and their single teardown.
#include "mailserver/smtp/connection_thread.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <thread>

#include "mailserver/context/mail_context.h"
#include "mailserver/smtp/command_reader.h"
#include "mailserver/smtp/smtp_session.h"
#include "mailserver/spool/stamps.h"
#include "platform/clock.h"

namespace zelko::mail {
namespace {

std::atomic<int> g_connectionThreads{0};
std::atomic<int> g_watchdogs{0};
std::atomic<int> g_endedByConnectionThread{0};
std::atomic<int> g_endedFromOutside{0};

class ThreadCount {
 public:
  explicit ThreadCount(std::atomic<int>& count) : m_count(count) { ++m_count; }
  ~ThreadCount() { --m_count; }
  ThreadCount(const ThreadCount&) = delete;
  ThreadCount& operator=(const ThreadCount&) = delete;

 private:
  std::atomic<int>& m_count;
};

std::string Greeting() {
  return "220 " + Values().hostName + " ESMTP server (" + kServerName + ") ready " + FormatDate() + "\r\n";
}

// Reads one command text; false when the client is gone or the text grows
// past the limit without a line end.
bool ReadCommand(int socket, CommandReader& reader) {
  char buffer[kCommandReceiveSize];
  for (;;) {
    ssize_t received = ::recv(socket, buffer, sizeof buffer, 0);
    if (received < 0 && errno == EINTR) continue;
    if (received <= 0) return false;
    switch (reader.Append(std::string_view(buffer, static_cast<std::size_t>(received)))) {
      case CommandReader::Status::Complete:
        return true;
      case CommandReader::Status::TooLong:
        return false;
      case CommandReader::Status::NeedMore:
        break;
    }
  }
}

void HandOverToRouting(WatchdogTicket& ticket, const RouteHook& routeMail) {
  std::unique_ptr<SmtpConnection> copy;
  try {
    copy = ticket.connection().CopyForRouting();
  } catch (const std::bad_alloc&) {
    return;  // not routed; the dialogue goes on
  }
  routeMail(ticket.lineBuffer(), std::move(copy));
}

// The command loop; returns when the connection is to end.
void Dialogue(WatchdogTicket& ticket, const ConnectionSettings& settings) {
  SmtpConnection& connection = ticket.connection();
  SocketDataPhase dataPhase(settings.reception);
  CommandReader reader;
  for (;;) {
    CurrentClock().Sleep(kCommandWait);
    reader.Clear();
    if (ticket.claimed() || !ReadCommand(connection.socket.get(), reader)) return;
    bool hadMessage = connection.messageReceived;
    std::string answer = HandleCommand(ticket.lineBuffer(), reader.text(), connection, dataPhase);
    reader.Clear();
    if (connection.connectionLost || !SendAll(connection.socket.get(), answer)) return;
    if (connection.quitRequested) return;
    if (!hadMessage && connection.messageReceived && !ticket.claimed()) HandOverToRouting(ticket, settings.routeMail);
  }
}

}  // namespace

bool StartDetachedThread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void ConnectionRegistry::Add(const std::shared_ptr<WatchdogTicket>& ticket) {
  {
    std::lock_guard lock(m_mutex);
    if (!m_stopped) {
      std::erase_if(m_tickets, [](const std::weak_ptr<WatchdogTicket>& t) { return t.expired(); });
      m_tickets.push_back(ticket);
      return;
    }
  }
  ticket->EndFromOutside();  // started while the server stops
}

void ConnectionRegistry::StopAll() {
  std::vector<std::shared_ptr<WatchdogTicket>> live;
  {
    std::lock_guard lock(m_mutex);
    m_stopped = true;
    for (auto& weak : m_tickets)
      if (auto ticket = weak.lock()) live.push_back(std::move(ticket));
    m_tickets.clear();
  }
  for (auto& ticket : live) ticket->EndFromOutside();
}

WatchdogTicket::WatchdogTicket(std::unique_ptr<SmtpConnection> connection, std::unique_ptr<LineBuffer> lineBuffer,
                               std::chrono::milliseconds limit)
    : m_connection(std::move(connection)),
      m_lineBuffer(std::move(lineBuffer)),
      m_limit(limit),
      m_socket(m_connection->socket.get()) {
  m_connection->lineBuffer = m_lineBuffer.get();
}

void WatchdogTicket::WakeWatchdog() {
  std::lock_guard lock(m_mutex);
  m_ended = true;
  m_wake.notify_all();
}

void WatchdogTicket::EndFromOutside() {
  if (!Claim()) return;
  ++g_endedFromOutside;
  // The connection thread may be inside a receive on this socket: shut it
  // down, never close it here; the descriptor goes with the ticket.
  ::shutdown(m_socket, SHUT_RDWR);
  WakeWatchdog();
}

void WatchdogTicket::EndFromConnectionThread() {
  if (!Claim()) return;
  ++g_endedByConnectionThread;
  m_connection->socket.Reset();
  FreeRecipients(*m_connection);
  WakeWatchdog();
}

bool WatchdogTicket::WaitForLimit() {
  std::unique_lock lock(m_mutex);
  return !m_wake.wait_for(lock, m_limit, [this] { return m_ended; });
}

void ConnectionWatchdog(std::shared_ptr<WatchdogTicket> ticket) {
  ThreadCount count(g_watchdogs);
  // Let go of the ticket before the thread counts as ended.
  std::shared_ptr<WatchdogTicket> held = std::move(ticket);
  if (held->WaitForLimit()) held->EndFromOutside();
}

void ConnectionThread(std::unique_ptr<SmtpConnection> connection, const ConnectionSettings& settings) {
  ThreadCount count(g_connectionThreads);
  std::shared_ptr<WatchdogTicket> ticket;
  try {
    auto lineBuffer = NewLineBuffer();
    if (!lineBuffer) return;  // the record, and its socket, go with this frame
    ticket = std::make_shared<WatchdogTicket>(std::move(connection), std::move(lineBuffer), settings.watchdogLimit);
  } catch (const std::bad_alloc&) {
    return;
  }
  try {
    SendAll(ticket->connection().socket.get(), Greeting());
    if (settings.registry) settings.registry->Add(ticket);
    if (settings.startThread([ticket]() mutable { ConnectionWatchdog(std::move(ticket)); }))
      Dialogue(*ticket, settings);
  } catch (const std::bad_alloc&) {
    // No memory for a command text or a reply: this connection ends.
  }
  ticket->EndFromConnectionThread();
}

void StartConnection(std::unique_ptr<SmtpConnection> connection, const ConnectionSettings& settings) {
  // std::function needs a copyable body: the record travels in a shared box.
  // Without memory for it the record, and so the connection, is dropped.
  try {
    auto box = std::make_shared<std::unique_ptr<SmtpConnection>>(std::move(connection));
    settings.startThread([box, settings] { ConnectionThread(std::move(*box), settings); });
  } catch (const std::bad_alloc&) {
  }
}

ConnectionCounts CurrentConnectionCounts() {
  return ConnectionCounts{g_connectionThreads.load(), g_watchdogs.load(), g_endedByConnectionThread.load(),
                          g_endedFromOutside.load()};
}

}  // namespace zelko::mail
