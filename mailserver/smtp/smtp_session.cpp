// Command interpreter: each command has a check half (the first failing
// check gives the reply) and an apply half (the state change).
#include "mailserver/smtp/smtp_session.h"

#include <strings.h>

#include <cctype>
#include <cstdio>

#include "mailserver/context/mail_constants.h"
#include "mailserver/queue/mail_log.h"
#include "mailserver/smtp/route_mail.h"
#include "mailserver/spool/bounded_text.h"
#include "mailserver/spool/mail_address.h"

namespace zelko::mail {
namespace {

constexpr std::string_view kNameDelimiters = "\r\n ";
constexpr std::string_view kParameterDelimiters = " :<>";

bool Is(std::string_view command, const char* name) {
  return command.size() >= 4 && ::strncasecmp(command.data(), name, 4) == 0;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool BlankAfterVerb(std::string_view command) { return command.size() > 4 && command[4] == ' '; }

std::string Cut(std::string_view text) { return CopyBounded(text, static_cast<long>(kNameWidth)); }

std::string Format(const char* format, const std::string& a, const std::string& b = {}) {
  char text[512];
  std::snprintf(text, sizeof text, format, a.c_str(), b.c_str());
  return text;
}

// The mail log of the connection's server.
void Log(const SmtpConnection& connection, const MailLogText& event) {
  if (connection.context) WriteMailLog(connection.context->folders.mailLog, event);
}

// Who the client is, as every line about its commands names it.
MailLogText ClientEvent(std::string_view event, const SmtpConnection& connection) {
  MailLogText text(event);
  text.Field("client", connection.peerAddressText);
  if (connection.helloGiven) text.Field("helo", connection.heloName);
  return text;
}

// A command refused for what it asks (not for its syntax): the reply given.
std::string Refuse(const SmtpConnection& connection, const char* reply, std::string_view rcpt = {}) {
  MailLogText text = ClientEvent("refused", connection);
  if (connection.senderGiven) text.Address("from", connection.sender);
  if (!rcpt.empty()) text.Address("to", rcpt);
  Log(connection, text.Reply("reply", reply));
  return reply;
}

// The address check of MAIL and RCPT: the one reading that routing and
// delivery use too.
bool AddressIsValid(std::string_view address) { return ParseMailAddress(address).has_value(); }

// The address after "FROM" or "TO" of a MAIL or RCPT command; the position
// is left after the address for further parameters.
std::optional<std::string_view> PathArgument(std::string_view command, const char* keyword, TokenPosition& position) {
  std::string_view line = command.substr(5);
  line = line.substr(0, line.find_first_of("\r\n"));
  if (line.empty()) return std::nullopt;
  auto first = NextToken(line, kParameterDelimiters, position);
  if (!first || !EqualsIgnoringCase(*first, keyword)) return std::nullopt;
  return NextToken(std::nullopt, kParameterDelimiters, position);
}

// True when a SIZE= parameter announces more than the maximum message size.
bool SizeExceedsMaximum(TokenPosition& position, std::int32_t maximum) {
  auto parameter = NextToken(std::nullopt, kParameterDelimiters, position);
  if (!parameter || parameter->size() <= 6 || ::strncasecmp(parameter->data(), "SIZE=", 5) != 0) return false;
  unsigned long long size = 0;
  for (char c : parameter->substr(5)) {
    if (c < '0' || c > '9') break;
    size = size * 10 + static_cast<unsigned>(c - '0');
    if (size > static_cast<unsigned long long>(maximum)) return true;
  }
  return false;
}

std::string Hello(std::string_view command, SmtpConnection& connection, bool extended) {
  if (!BlankAfterVerb(command)) return reply::kBadArguments;
  TokenPosition position;
  auto name = NextToken(command.substr(5), kNameDelimiters, position);
  if (!name) return reply::kBadArguments;
  connection.heloName = Cut(*name);
  connection.helloGiven = true;
  // The connection is logged here, with the name the client gives: the
  // manager's port probes, which connect and say nothing, stay out.
  Log(connection, ClientEvent("helo", connection));
  if (extended) return reply::kEhlo;
  return Format("250 %s Hello [%s]\r\n", connection.heloName, connection.peerAddressText);
}

std::string Mail(std::string_view command, SmtpConnection& connection) {
  if (!connection.helloGiven) return reply::kSendHelloFirst;
  if (!BlankAfterVerb(command)) return reply::kBadArguments;
  TokenPosition position;
  auto address = PathArgument(command, "FROM", position);
  if (!address) return reply::kBadArguments;
  if (!AddressIsValid(*address)) return reply::kInvalidAddress;
  if (connection.senderGiven) return reply::kSenderAlreadySpecified;
  connection.senderGiven = true;
  connection.sender = Cut(*address);
  if (SizeExceedsMaximum(position, connection.context->maxMessageSize)) {
    Refuse(connection, reply::kExceededStorage);
    connection.senderGiven = false;
    return reply::kExceededStorage;
  }
  return Format("250 %s....Sender OK\r\n", connection.sender);
}

// What an untrusted client may not send to: another server (relaying), or
// a user of this server whom no instance knows (the report would carry the
// client's text to whatever sender it named). Trusted clients may send to
// anyone; their unknown users get a report. Nothing when allowed.
std::optional<const char*> RefusedRecipient(const SmtpConnection& connection, const std::string& address) {
  const MailContext& context = *connection.context;
  if (context.relay.IsTrusted(connection.peerAddressText)) return std::nullopt;
  std::optional<MailAddress> parsed = ParseMailAddress(address);
  if (!parsed || ClassifyRecipient(RoutingContextOf(context), *parsed) != RecipientClass::Local)
    return reply::kRelayDenied;
  if (!LocalUserMailboxes(*parsed)) return reply::kUserUnknown;
  return std::nullopt;
}

std::string Rcpt(std::string_view command, SmtpConnection& connection) {
  if (!connection.helloGiven) return reply::kSendHelloFirst;
  if (!connection.senderGiven) return reply::kNeedMailFromFirst;
  if (connection.recipientCount >= connection.context->limits.maxRecipients)
    return Refuse(connection, reply::kTooManyRecipients);
  if (!BlankAfterVerb(command)) return reply::kBadArguments;
  TokenPosition position;
  auto address = PathArgument(command, "TO", position);
  if (!address) return reply::kBadArguments;
  if (!AddressIsValid(*address)) return reply::kInvalidAddress;
  std::string stored = Cut(*address);
  // The local part may become a file name in a mail folder.
  std::optional<MailAddress> parts = ParseMailAddress(stored);
  if (parts && !IsSafeLocalPart(parts->localPart)) return reply::kInvalidAddress;
  if (std::optional<const char*> refusal = RefusedRecipient(connection, stored))
    return Refuse(connection, *refusal, stored);
  if (!AppendRecipient(connection, stored)) return reply::kLocalError;
  connection.recipientsGiven = true;
  return Format("250 %s\r\n", stored);
}

// The transaction ends: sender, recipients and message are forgotten; the
// hello stays.
void ClearTransaction(SmtpConnection& connection) {
  connection.senderGiven = false;
  connection.recipientsGiven = false;
  connection.messageReceived = false;
  connection.sender.clear();
  connection.messageId.clear();
  connection.receivedFile.clear();
  connection.messageSize = 0;
  FreeRecipients(connection);
}

// The message's id in the log is its received-file name.
void LogReceived(const SmtpConnection& connection) {
  const std::string& file = connection.receivedFile;
  MailLogText text("received");
  text.Id(file.substr(file.find_last_of('/') + 1)).Field("client", connection.peerAddressText);
  text.Field("helo", connection.heloName).Address("from", connection.sender);
  for (const RecipientNode* node = connection.firstRecipient.get(); node != nullptr; node = node->next.get())
    text.Address("to", node->address);
  Log(connection, text.Field("size", connection.messageSize));
}

std::string Data(LineBuffer& lineBuffer, SmtpConnection& connection, DataPhase& dataPhase) {
  if (!connection.helloGiven) return reply::kNeedHelloFirst;
  if (!connection.senderGiven) return reply::kNeedMailFromFirstData;
  if (!connection.recipientsGiven) return reply::kNeedRcptToFirst;
  if (connection.messageReceived) return reply::kAlreadyReceived;
  switch (dataPhase.Receive(lineBuffer, connection)) {
    case DataOutcome::Failed:
      return reply::kLocalError;
    case DataOutcome::Refused:
      Refuse(connection, reply::kBareLineEnd);
      ClearTransaction(connection);
      return reply::kBareLineEnd;
    case DataOutcome::Received:
      break;
  }
  connection.messageReceived = true;
  LogReceived(connection);
  return Format("250 Message received: %s\r\n", connection.messageId);
}

std::string Reset(SmtpConnection& connection) {
  ClearTransaction(connection);
  return reply::kResetting;
}

}  // namespace

SessionState StateOf(const SmtpConnection& c) {
  if (c.quitRequested) return SessionState::Ending;
  if (c.messageReceived) return SessionState::MessageReceived;
  if (c.recipientsGiven) return SessionState::RecipientsKnown;
  if (c.senderGiven) return SessionState::SenderKnown;
  if (c.helloGiven) return SessionState::Ready;
  return SessionState::Greeted;
}

const char* ToString(SessionState state) {
  switch (state) {
    case SessionState::Greeted:
      return "greeted";
    case SessionState::Ready:
      return "ready";
    case SessionState::SenderKnown:
      return "sender known";
    case SessionState::RecipientsKnown:
      return "recipients known";
    case SessionState::MessageReceived:
      return "message received";
    case SessionState::Ending:
      return "ending";
  }
  return "?";
}

std::string HandleCommand(LineBuffer& lineBuffer, std::string_view command, SmtpConnection& connection,
                          DataPhase& dataPhase) {
  // The command is a text: a zero byte ends it.
  command = command.substr(0, command.find('\0'));
  if (command.empty() || command.starts_with("\r\n")) return reply::kUnrecognized;
  if (Is(command, "HELO")) return Hello(command, connection, false);
  if (Is(command, "EHLO")) return Hello(command, connection, true);
  if (Is(command, "MAIL")) return Mail(command, connection);
  if (Is(command, "RCPT")) return Rcpt(command, connection);
  if (Is(command, "DATA")) return Data(lineBuffer, connection, dataPhase);
  if (Is(command, "RSET")) return Reset(connection);
  if (Is(command, "NOOP")) return reply::kOk;
  if (Is(command, "QUIT")) {
    connection.quitRequested = true;
    return reply::kGoodbye;
  }
  return reply::kUnrecognized;
}

}  // namespace zelko::mail
