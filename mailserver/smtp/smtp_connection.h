// SmtpConnection: one accepted SMTP connection and its transaction.
//
// The listener makes the record and hands it to its ConnectionThread, which
// owns it (and so the socket) from then on. Routing gets a ReceivedMail: a
// value of its own holding what it needs of the transaction.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mailserver/auth/ip_address.h"
#include "mailserver/context/mail_context.h"
#include "mailserver/routing/recipient_routing.h"
#include "mailserver/tls/tls_session.h"
#include "platform/unique_fd.h"

namespace zelko::mail {

// Where the dialogue stands: greeted (no HELO yet), ready (HELO given),
// sender known (MAIL accepted), recipients known (RCPT accepted), message
// received (DATA complete; RSET starts again), ending (QUIT answered).
enum class SessionState { Greeted, Ready, SenderKnown, RecipientsKnown, MessageReceived, Ending };

struct SmtpConnection {
  // The server's start-up values, shared with every connection.
  std::shared_ptr<const MailContext> context;
  UniqueFd socket;
  // After STARTTLS: the session every further byte goes through.
  std::unique_ptr<TlsSession> tls;
  // STARTTLS was answered: the handshake comes before anything else.
  bool tlsRequested = false;
  // The client's address; an IPv4 client on the IPv6 socket (::ffff:a.b.c.d)
  // is the IPv4 address it is. The text is its Text(): "192.0.2.1",
  // "2001:db8::1".
  IpAddress peerAddress;
  std::string heloName;
  std::string peerAddressText;
  SessionState state = SessionState::Greeted;
  std::string sender;
  std::string messageId;
  std::string receivedFile;
  std::int32_t messageSize = 0;
  std::vector<Recipient> recipients;  // each RCPT TO address as read once, in order
  // Each domain of the transaction classified once: a memo of lookups, which
  // the check of RCPT fills (so it is no state of the dialogue).
  mutable DomainClasses domains;
  // The blocklists' refusal of the client ("" for none), asked at its first
  // RCPT TO and kept for the connection (inbound_gate.h).
  mutable std::optional<std::string> blocklistRefusal;
  // The checks' verdicts on the received message, as the log writes them
  // ("spf:pass,dkim:none,dmarc:pass"); "" when it was not checked.
  std::string authVerdicts;
  // Set when the data phase lost the client: the connection ends without a
  // further reply.
  bool connectionLost = false;
};

// What routing takes of a received message.
struct ReceivedMail {
  std::string sender;
  std::vector<Recipient> recipients;
  std::string file;  // the received file, which routing consumes
};

// The received message of the connection's transaction.
ReceivedMail ReceivedMailOf(const SmtpConnection& connection);

}  // namespace zelko::mail
