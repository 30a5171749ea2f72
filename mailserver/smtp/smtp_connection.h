// SmtpConnection: one accepted SMTP connection and its transaction, with the
// RecipientNode list of its RCPT TO addresses.
//
// The listener makes the record and hands it to its ConnectionThread, which
// owns it (and so the socket) from then on. Routing gets a copy without the
// socket (CopyForRouting) that points into nothing of the connection. The recipient list is freed by RSET and when the
// record goes; freeing walks the list, so any length is safe.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mailserver/context/mail_context.h"
#include "platform/unique_fd.h"

namespace zelko::mail {

struct RecipientNode {
  std::string address;
  std::unique_ptr<RecipientNode> next;
};

// Where the dialogue stands: greeted (no HELO yet), ready (HELO given),
// sender known (MAIL accepted), recipients known (RCPT accepted), message
// received (DATA complete; RSET starts again), ending (QUIT answered).
enum class SessionState { Greeted, Ready, SenderKnown, RecipientsKnown, MessageReceived, Ending };

struct SmtpConnection {
  SmtpConnection() = default;
  ~SmtpConnection();
  SmtpConnection(const SmtpConnection&) = delete;
  SmtpConnection& operator=(const SmtpConnection&) = delete;

  // The server's start-up values, shared with every connection and copy.
  std::shared_ptr<const MailContext> context;
  UniqueFd socket;
  sockaddr_in peerAddress{};
  std::string heloName;
  std::string peerAddressText;
  SessionState state = SessionState::Greeted;
  std::string sender;
  std::string messageId;
  std::string receivedFile;
  std::int32_t messageSize = 0;
  std::unique_ptr<RecipientNode> firstRecipient;
  RecipientNode* lastRecipient = nullptr;
  std::size_t recipientCount = 0;
  // Set when the data phase lost the client: the connection ends without a
  // further reply.
  bool connectionLost = false;

  // Every field but the socket, the recipient list copied; the context is
  // shared.
  std::unique_ptr<SmtpConnection> CopyForRouting() const;
  std::vector<std::string> Recipients() const;
};

// Frees every RecipientNode; both list references become empty.
void FreeRecipients(SmtpConnection& connection);

// Appends a recipient at the end; false (list unchanged) without memory.
bool AppendRecipient(SmtpConnection& connection, std::string_view address);

}  // namespace zelko::mail
