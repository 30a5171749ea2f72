// Connection thread, watchdog and their single teardown.
#include "mailserver/smtp/connection_thread.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <thread>

#include "mailserver/smtp/command_reader.h"
#include "mailserver/smtp/smtp_session.h"
#include "mailserver/spool/stamps.h"
#include "platform/clock.h"

namespace zelko::mail {
namespace {

std::string Greeting(const MailContext& context) {
  return "220 " + context.host.hostName + " ESMTP server (" + kServerName + ") ready " + FormatDate() + "\r\n";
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
    if (connection.connectionLost) return;
    // Routed before the reply: what the client hears acknowledged is on disk.
    if (!hadMessage && connection.messageReceived && !ticket.claimed()) HandOverToRouting(ticket, settings.routeMail);
    if (!SendAll(connection.socket.get(), answer)) return;
    if (connection.quitRequested) return;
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

WatchdogTicket::WatchdogTicket(std::shared_ptr<ConnectionRegistry::Place> place,
                               std::unique_ptr<SmtpConnection> connection, std::unique_ptr<LineBuffer> lineBuffer,
                               std::chrono::milliseconds limit)
    : m_place(std::move(place)),
      m_connection(std::move(connection)),
      m_lineBuffer(std::move(lineBuffer)),
      m_limit(limit),
      m_socket(m_connection->socket.get()) {}

void WatchdogTicket::WakeWatchdog() {
  std::lock_guard lock(m_mutex);
  m_ended = true;
  m_wake.notify_all();
}

void WatchdogTicket::EndFromOutside() {
  if (!Claim()) return;
  m_place->registry().CountEnd(true);
  // The connection thread may be inside a receive on this socket: shut it
  // down, never close it here; the descriptor goes with the ticket.
  ::shutdown(m_socket, SHUT_RDWR);
  WakeWatchdog();
}

void WatchdogTicket::EndFromConnectionThread() {
  if (!Claim()) return;
  m_place->registry().CountEnd(false);
  m_connection->socket.Reset();
  FreeRecipients(*m_connection);
  WakeWatchdog();
}

bool WatchdogTicket::WaitForLimit() {
  std::unique_lock lock(m_mutex);
  return !CurrentClock().WaitFor(m_wake, lock, m_limit, [this] { return m_ended; });
}

void ConnectionWatchdog(std::shared_ptr<WatchdogTicket> ticket) {
  if (ticket->WaitForLimit()) ticket->EndFromOutside();
}

void ConnectionThread(std::shared_ptr<ConnectionRegistry::Place> place, std::unique_ptr<SmtpConnection> connection,
                      const ConnectionSettings& settings) {
  std::shared_ptr<WatchdogTicket> ticket;
  try {
    auto lineBuffer = NewLineBuffer();
    if (!lineBuffer) return;  // the record, and its socket, go with this frame
    ticket = std::make_shared<WatchdogTicket>(std::move(place), std::move(connection), std::move(lineBuffer),
                                              settings.watchdogLimit);
  } catch (const std::bad_alloc&) {
    return;
  }
  ConnectionRegistry& registry = ticket->registry();
  try {
    SendAll(ticket->connection().socket.get(), Greeting(*ticket->connection().context));
    registry.Add(ticket);
    if (settings.startThread([ticket]() mutable { ConnectionWatchdog(std::move(ticket)); }))
      Dialogue(*ticket, settings);
  } catch (const std::bad_alloc&) {
    // No memory for a command text or a reply: this connection ends.
  }
  ticket->EndFromConnectionThread();
}

void StartConnection(std::unique_ptr<SmtpConnection> connection, const ConnectionSettings& settings,
                     ConnectionRegistry& registry) {
  // std::function needs a copyable body: the record travels in a shared box.
  // Without memory for it, with a stopped registry or without a thread the
  // record, and so the connection, is dropped (and its place given back).
  try {
    std::shared_ptr<ConnectionRegistry::Place> place = registry.Enter();
    if (!place) return;
    auto box = std::make_shared<std::unique_ptr<SmtpConnection>>(std::move(connection));
    settings.startThread([place = std::move(place), box, settings]() mutable {
      ConnectionThread(std::move(place), std::move(*box), settings);
    });
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace zelko::mail
