// Connection thread, watchdog and their single teardown.
#include "mailserver/smtp/connection_thread.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "mailserver/queue/mail_log.h"
#include "mailserver/smtp/command_reader.h"
#include "mailserver/smtp/smtp_session.h"
#include "mailserver/smtp/socket_io.h"
#include "mailserver/text/stamps.h"
#include "platform/clock.h"

namespace zelko::mail {
namespace {

std::string Greeting(const MailContext& context) {
  return "220 " + context.host.hostName + " ESMTP server (" + kServerName + ") ready " + FormatDate(*context.clock) +
         "\r\n";
}

// Reads one command text; false when the client is gone, the text grows
// past the limit without a line end, or it is not complete within
// `idleLimit`.
bool ReadCommand(SmtpConnection& connection, CommandReader& reader, std::chrono::milliseconds idleLimit) {
  char buffer[kCommandReceiveSize];
  const auto deadline = std::chrono::steady_clock::now() + idleLimit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    ssize_t received = ReceiveFromClient(connection, buffer, sizeof buffer, left);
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

// False when the message was not kept (routing removed what it made).
bool HandOverToRouting(const SmtpConnection& connection, const RouteHook& routeMail) {
  ReceivedMail mail;
  try {
    mail = ReceivedMailOf(connection);
  } catch (const std::bad_alloc&) {
    ::unlink(connection.receivedFile.c_str());
    return false;
  }
  return routeMail(*connection.context, mail);
}

// After "220 Ready to start TLS": the handshake, within the idle limit, with
// the certificate files as they are now. What the client sent behind the
// STARTTLS command went with the command's text; what it sent later is
// read by the handshake, which fails on it. False when the handshake
// failed: this connection ends.
bool StartTls(SmtpConnection& connection) {
  connection.tlsRequested = false;
  const MailContext& context = *connection.context;
  SharedSslContext server = context.tls ? context.tls->ServerContext() : nullptr;
  connection.tls = TlsSession::Accept(server, connection.socket.get(), context.limits.idleLimit);
  if (!connection.tls)
    WriteMailLog(*context.clock, context.folders.mailLog,
                 MailLogText("tls-failed").Field("client", connection.peerAddressText));
  return connection.tls != nullptr;
}

// The command loop; returns when the connection is to end.
void Dialogue(WatchdogTicket& ticket, const ConnectionSettings& settings) {
  SmtpConnection& connection = ticket.connection();
  SocketDataPhase dataPhase(settings.reception);
  CommandReader reader;
  for (;;) {
    Pause(*connection.context->clock, connection.context->limits.pacing.command);
    reader.Clear();
    if (ticket.claimed() || !ReadCommand(connection, reader, connection.context->limits.idleLimit)) return;
    bool hadMessage = connection.state == SessionState::MessageReceived;
    std::string answer = HandleCommand(reader.text(), connection, dataPhase);
    reader.Clear();
    if (connection.connectionLost) return;
    // Routed before the reply: what the client hears acknowledged is on disk.
    // A connection ended meanwhile (the watchdog, a stop) hears nothing, so
    // its message is not kept either.
    if (!hadMessage && connection.state == SessionState::MessageReceived) {
      if (ticket.claimed()) {
        ::unlink(connection.receivedFile.c_str());
        return;
      }
      if (!HandOverToRouting(connection, settings.routeMail)) answer = RefuseUnroutedMessage(connection);
    }
    if (!SendToClient(connection, answer)) return;
    if (connection.state == SessionState::Ending) return;
    if (connection.tlsRequested && !StartTls(connection)) return;
  }
}

}  // namespace

bool StartRegistryThread(ConnectionRegistry& registry, std::function<void()> body) {
  return registry.StartThread(std::move(body));
}

WatchdogTicket::WatchdogTicket(std::shared_ptr<ConnectionRegistry::Place> place,
                               std::unique_ptr<SmtpConnection> connection, std::chrono::milliseconds limit)
    : m_place(std::move(place)),
      m_connection(std::move(connection)),
      m_limit(limit),
      m_socket(m_connection->socket.get()) {}

void WatchdogTicket::EndFromOutside() {
  if (!Claim()) return;
  m_place->registry().CountEnd(true);
  // The connection thread may be inside a receive on this socket: shut it
  // down, never close it here; the descriptor goes with the ticket.
  ::shutdown(m_socket, SHUT_RDWR);
}

void WatchdogTicket::EndFromConnectionThread() {
  if (!Claim()) return;
  m_place->registry().CountEnd(false);
  if (m_connection->tls) m_connection->tls->Close();
  m_connection->socket.Reset();
  m_connection->recipients.clear();
}

void ConnectionThread(std::shared_ptr<ConnectionRegistry::Place> place, std::unique_ptr<SmtpConnection> connection,
                      const ConnectionSettings& settings) {
  std::shared_ptr<WatchdogTicket> ticket;
  try {
    ticket = std::make_shared<WatchdogTicket>(std::move(place), std::move(connection), settings.watchdogLimit);
  } catch (const std::bad_alloc&) {
    return;
  }
  ConnectionRegistry& registry = ticket->registry();
  DeadlineWatch& deadlines = *ticket->connection().context->deadlines;
  std::optional<DeadlineWatch::Id> watchdog;
  try {
    SendAll(ticket->connection().socket.get(), Greeting(*ticket->connection().context));
    registry.Add(ticket);
    // Without its watchdog (the server stops) the connection ends here.
    watchdog = deadlines.Watch(ticket->limit(), [ticket] { ticket->EndFromOutside(); });
    if (watchdog) Dialogue(*ticket, settings);
  } catch (const std::bad_alloc&) {
    // No memory for a command text or a reply: this connection ends.
  }
  if (watchdog) deadlines.Drop(*watchdog);
  ticket->EndFromConnectionThread();
}

void StartConnection(std::unique_ptr<SmtpConnection> connection, const ConnectionSettings& settings,
                     ConnectionRegistry& registry) {
  // std::function needs a copyable body: the record travels in a shared box.
  // Without memory for it, with a stopped registry or without a thread the
  // record, and so the connection, is dropped (and its place given back).
  try {
    Admission admission = Admission::Admitted;
    std::shared_ptr<ConnectionRegistry::Place> place = registry.Enter(connection->peerAddress, &admission);
    if (!place) {
      // A fresh socket's send buffer is empty: the reply never blocks.
      if (admission == Admission::TooMany) {
        ::send(connection->socket.get(), reply::kTooManyConnections, std::strlen(reply::kTooManyConnections),
               MSG_DONTWAIT | MSG_NOSIGNAL);
        if (connection->context)
          WriteMailLog(*connection->context->clock, connection->context->folders.mailLog,
                       MailLogText("refused")
                           .Field("client", connection->peerAddressText)
                           .Reply("reply", reply::kTooManyConnections));
      }
      return;
    }
    auto box = std::make_shared<std::unique_ptr<SmtpConnection>>(std::move(connection));
    ConnectionRegistry& owner = place->registry();
    settings.startThread(owner, [place = std::move(place), box, settings]() mutable {
      ConnectionThread(std::move(place), std::move(*box), settings);
    });
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace zelko::mail
