// Command interpreter: each command has a check half (the first failing
// check gives the reply) and an apply half (the state change).
#include "mailserver/smtp/smtp_session.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <new>

#include "mailserver/context/mail_constants.h"
#include "mailserver/queue/mail_log.h"
#include "mailserver/smtp/inbound_gate.h"
#include "mailserver/smtp/route_mail.h"
#include "mailserver/spool/spool_files.h"
#include "mailserver/text/bounded_text.h"
#include "mailserver/text/mail_address.h"
#include "platform/decimal.h"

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
bool SizeExceedsMaximum(TokenPosition& position, std::int64_t maximum) {
  auto parameter = NextToken(std::nullopt, kParameterDelimiters, position);
  if (!parameter || parameter->size() <= 6 || ::strncasecmp(parameter->data(), "SIZE=", 5) != 0) return false;
  return LeadingDecimal(parameter->substr(5), maximum + 1LL) > maximum;
}

// The text of one command, as its check and apply halves share it: what
// the check has read (the HELO name, the address) is what the apply uses.
struct Command {
  std::string_view text;
  std::string argument;                // the HELO name, or the address
  std::optional<Recipient> recipient;  // RCPT: the address as read once
  DataPhase* dataPhase = nullptr;
};

using Check = const char* (*)(Command&, const SmtpConnection&);
using Apply = std::string (*)(Command&, SmtpConnection&);

bool HasHello(const SmtpConnection& c) { return c.state != SessionState::Greeted; }
bool HasSender(const SmtpConnection& c) {
  return c.state == SessionState::SenderKnown || c.state == SessionState::RecipientsKnown ||
         c.state == SessionState::MessageReceived;
}

// The mail log of the connection's server.
void Log(const SmtpConnection& connection, const MailLogText& event) {
  if (connection.context) WriteMailLog(*connection.context->clock, connection.context->folders.mailLog, event);
}

// Who the client is, as every line about its commands names it.
MailLogText ClientEvent(std::string_view event, const SmtpConnection& connection) {
  MailLogText text(event);
  text.Field("client", connection.peerAddressText);
  if (HasHello(connection)) text.Field("helo", connection.heloName);
  if (connection.tls) text.Field("tls", connection.tls->description());
  return text;
}

// A command refused for what it asks (not for its syntax), with the state
// the session was in and the reply.
void LogRefusal(const SmtpConnection& connection, std::string_view reply, std::string_view from,
                std::string_view to = {}) {
  MailLogText text = ClientEvent("refused", connection);
  text.Field("state", ToString(connection.state));
  if (!from.empty()) text.Address("from", from);
  if (!to.empty()) text.Address("to", to);
  if (!connection.authVerdicts.empty()) text.Field("auth", connection.authVerdicts);
  Log(connection, text.Reply("reply", reply));
}

// The refusals the log keeps: who may send what, and the limits.
void LogIfRefusedForItsRequest(const char* verb, const Command& command, const SmtpConnection& connection,
                               std::string_view refusal) {
  const std::string& blocked = connection.blocklistRefusal ? *connection.blocklistRefusal : std::string();
  for (std::string_view logged :
       {std::string_view(reply::kRelayDenied), std::string_view(reply::kUserUnknown),
        std::string_view(reply::kTooManyRecipients), std::string_view(reply::kExceededStorage),
        std::string_view(reply::kLocalError), std::string_view(blocked)}) {
    if (logged.empty() || refusal != logged) continue;
    if (std::string_view(verb) == "MAIL")
      LogRefusal(connection, refusal, command.argument);
    else
      LogRefusal(connection, refusal, connection.sender, command.argument);
    return;
  }
}

// The message's id in the log is its received-file name.
void LogReceived(const SmtpConnection& connection) {
  const std::string& file = connection.receivedFile;
  MailLogText text("received");
  text.Id(FileNameOf(file)).Field("client", connection.peerAddressText);
  text.Field("helo", connection.heloName).Address("from", connection.sender);
  for (const Recipient& recipient : connection.recipients) text.Address("to", recipient.text);
  text.Field("size", connection.messageSize);
  if (connection.tls) text.Field("tls", connection.tls->description());
  if (!connection.authVerdicts.empty()) text.Field("auth", connection.authVerdicts);
  Log(connection, text);
}

// The transaction ends: sender, recipients and message are forgotten; the
// hello stays, and so does its absence.
void ClearTransaction(SmtpConnection& connection) {
  connection.state = HasHello(connection) ? SessionState::Ready : SessionState::Greeted;
  connection.sender.clear();
  connection.messageId.clear();
  connection.receivedFile.clear();
  connection.messageSize = 0;
  connection.authVerdicts.clear();
  connection.recipients.clear();
  connection.domains.clear();
}

// HELO and EHLO: the first word after the blank, in any state.
const char* CheckHello(Command& command, const SmtpConnection&) {
  if (!BlankAfterVerb(command.text)) return reply::kBadArguments;
  TokenPosition position;
  auto name = NextToken(command.text.substr(5), kNameDelimiters, position);
  if (!name) return reply::kBadArguments;
  command.argument = Cut(*name);
  return nullptr;
}

void ApplyHelloName(Command& command, SmtpConnection& connection) {
  connection.heloName = command.argument;
  if (connection.state == SessionState::Greeted) connection.state = SessionState::Ready;
  // The connection is logged here, with the name the client gives: the
  // manager's port probes, which connect and say nothing, stay out.
  Log(connection, ClientEvent("helo", connection));
}

std::string ApplyHelo(Command& command, SmtpConnection& connection) {
  ApplyHelloName(command, connection);
  return Format("250 %s Hello [%s]\r\n", connection.heloName, connection.peerAddressText);
}

// STARTTLS is offered while the session is in clear text and a certificate
// is set up.
bool OffersStartTls(const SmtpConnection& connection) {
  return !connection.tls && connection.context && connection.context->tls &&
         connection.context->tls->ServerContext() != nullptr;
}

// Without TLS set up, the one line the server has always answered; with
// it, the extensions: the size limit, and STARTTLS until it is in use.
std::string ApplyEhlo(Command& command, SmtpConnection& connection) {
  ApplyHelloName(command, connection);
  const bool offer = OffersStartTls(connection);
  if (!offer && !connection.tls) return reply::kEhlo;
  std::string size = "SIZE " + std::to_string(connection.context->limits.maxMessageSize);
  if (!offer) return "250-hello\r\n250 " + size + "\r\n";
  return "250-hello\r\n250-" + size + "\r\n250 STARTTLS\r\n";
}

// STARTTLS is the whole verb, without parameters (RFC 3207). Where it is
// not offered it is the unknown command it has always been.
const char* CheckStartTls(Command& command, const SmtpConnection& connection) {
  std::string_view line = command.text.substr(0, command.text.find_first_of("\r\n"));
  if (line.size() < 8 || ::strncasecmp(line.data(), "STARTTLS", 8) != 0 || (line.size() > 8 && line[8] != ' '))
    return reply::kUnrecognized;
  if (connection.tls) return reply::kTlsActive;
  if (!OffersStartTls(connection)) return reply::kUnrecognized;
  if (line.size() > 8) return reply::kBadArguments;
  if (!HasHello(connection)) return reply::kSendHelloFirst;
  return nullptr;
}

// The handshake follows the reply (the connection thread's). The session
// starts again as after the greeting: the client says hello again, and
// nothing it said before counts.
std::string ApplyStartTls(Command&, SmtpConnection& connection) {
  ClearTransaction(connection);
  connection.state = SessionState::Greeted;
  connection.heloName.clear();
  connection.tlsRequested = true;
  return reply::kReadyToStartTls;
}

const char* CheckMail(Command& command, const SmtpConnection& connection) {
  if (!HasHello(connection)) return reply::kSendHelloFirst;
  if (!BlankAfterVerb(command.text)) return reply::kBadArguments;
  TokenPosition position;
  auto address = PathArgument(command.text, "FROM", position);
  if (!address) return reply::kBadArguments;
  if (!AddressIsValid(*address)) return reply::kInvalidAddress;
  if (HasSender(connection)) return reply::kSenderAlreadySpecified;
  command.argument = Cut(*address);
  if (SizeExceedsMaximum(position, connection.context->limits.maxMessageSize)) return reply::kExceededStorage;
  return nullptr;
}

std::string ApplyMail(Command& command, SmtpConnection& connection) {
  connection.sender = command.argument;
  connection.state = SessionState::SenderKnown;
  return Format("250 %s....Sender OK\r\n", connection.sender);
}

// What an untrusted client may not send to: another server (relaying), or
// a user of this server whom no instance knows (the report would carry the
// client's text to whatever sender it named). Trusted clients may send to
// anyone but a domain that takes no mail (a null MX, refused for all);
// their unknown users get a report. A lookup that failed for a
// moment is never taken for an answer: a stranger hears a temporary
// refusal; a trusted client's recipient whose exchanger could not be asked
// is queued as remote, and the sender asks again. Nothing when allowed.
const char* RefusedRecipient(const SmtpConnection& connection, Recipient& recipient) {
  const MailContext& context = *connection.context;
  const bool trusted = context.relay.IsTrusted(connection.peerAddressText);
  if (recipient.kind == RecipientClass::NoMail) return reply::kDomainTakesNoMail;
  if (recipient.kind == RecipientClass::Unavailable) {
    if (!trusted) return reply::kLocalError;
    recipient.kind = RecipientClass::Remote;
  }
  if (trusted) return nullptr;
  if (recipient.kind != RecipientClass::Local) return reply::kRelayDenied;
  if (recipient.mailboxes.empty()) return reply::kUserUnknown;
  return nullptr;
}

const char* CheckRcpt(Command& command, const SmtpConnection& connection) {
  if (!HasHello(connection)) return reply::kSendHelloFirst;
  if (!HasSender(connection)) return reply::kNeedMailFromFirst;
  if (connection.recipients.size() >= connection.context->limits.maxRecipients) return reply::kTooManyRecipients;
  if (!BlankAfterVerb(command.text)) return reply::kBadArguments;
  TokenPosition position;
  auto address = PathArgument(command.text, "TO", position);
  if (!address) return reply::kBadArguments;
  std::optional<MailAddress> parsed = ParseMailAddress(*address);
  // The local part may become a file name in a mail folder.
  if (!parsed || !IsSafeLocalPart(parsed->localPart)) return reply::kInvalidAddress;
  command.argument = std::string(*address);  // within its width: a longer one is no valid address
  if (const char* blocked = BlocklistRefusal(connection)) return blocked;
  // Read once: routing takes this reading and never looks again.
  RecipientReading reading =
      ReadRecipient(RoutingContextOf(*connection.context), command.argument, *parsed, &connection.domains);
  if (reading.failed) return reply::kLocalError;
  command.recipient = std::move(reading.recipient);
  return RefusedRecipient(connection, *command.recipient);
}

std::string ApplyRcpt(Command& command, SmtpConnection& connection) {
  try {
    connection.recipients.push_back(std::move(*command.recipient));
  } catch (const std::bad_alloc&) {
    return reply::kLocalError;
  }
  // After a received message the list still grows; the state stays.
  if (connection.state == SessionState::SenderKnown) connection.state = SessionState::RecipientsKnown;
  return Format("250 %s\r\n", command.argument);
}

const char* CheckData(Command&, const SmtpConnection& connection) {
  if (!HasHello(connection)) return reply::kNeedHelloFirst;
  if (!HasSender(connection)) return reply::kNeedMailFromFirstData;
  if (connection.state == SessionState::SenderKnown) return reply::kNeedRcptToFirst;
  if (connection.state == SessionState::MessageReceived) return reply::kAlreadyReceived;
  return nullptr;
}

// A message refused for what it holds ends its transaction.
std::string RefuseMessage(SmtpConnection& connection, std::string refusal) {
  LogRefusal(connection, refusal, connection.sender);
  ClearTransaction(connection);
  return refusal;
}

std::string ApplyData(Command& command, SmtpConnection& connection) {
  switch (command.dataPhase->Receive(connection)) {
    case DataOutcome::Failed:
      connection.receivedFile.clear();
      return reply::kLocalError;  // the transaction stays as it was
    case DataOutcome::BareLineEnd:
      return RefuseMessage(connection, reply::kBareLineEnd);
    case DataOutcome::TooLarge:
      return RefuseMessage(connection, reply::kExceededStorage);
    case DataOutcome::TooManyHops:
      return RefuseMessage(connection, reply::kTooManyHops);
    case DataOutcome::Received:
      break;
  }
  // Who really sent it: a domain's policy may refuse it now.
  if (std::string refusal = JudgeReceivedMessage(connection); !refusal.empty())
    return RefuseMessage(connection, std::move(refusal));
  connection.state = SessionState::MessageReceived;
  LogReceived(connection);
  return Format("250 Message received: %s\r\n", connection.messageId);
}

std::string ApplyRset(Command&, SmtpConnection& connection) {
  ClearTransaction(connection);
  return reply::kResetting;
}

std::string ApplyNoop(Command&, SmtpConnection&) { return reply::kOk; }

std::string ApplyQuit(Command&, SmtpConnection& connection) {
  connection.state = SessionState::Ending;
  return reply::kGoodbye;
}

const char* Always(Command&, const SmtpConnection&) { return nullptr; }

// The commands: the first four characters of the text pick the row (any
// case); the check half gives the first refusal, the apply half the state
// change and the reply.
struct Row {
  const char* verb;
  Check check;
  Apply apply;
};

constexpr Row kTable[] = {
    {"HELO", CheckHello, ApplyHelo}, {"EHLO", CheckHello, ApplyEhlo}, {"MAIL", CheckMail, ApplyMail},
    {"RCPT", CheckRcpt, ApplyRcpt},  {"DATA", CheckData, ApplyData},  {"RSET", Always, ApplyRset},
    {"NOOP", Always, ApplyNoop},     {"QUIT", Always, ApplyQuit},     {"STAR", CheckStartTls, ApplyStartTls},
};

}  // namespace

SessionState StateOf(const SmtpConnection& connection) { return connection.state; }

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

std::string RefuseUnroutedMessage(SmtpConnection& connection) {
  LogRefusal(connection, reply::kLocalError, connection.sender);
  ClearTransaction(connection);
  return reply::kLocalError;
}

std::string HandleCommand(std::string_view text, SmtpConnection& connection, DataPhase& dataPhase) {
  // The command is a text: a zero byte ends it.
  text = text.substr(0, text.find('\0'));
  if (text.empty() || text.starts_with("\r\n")) return reply::kUnrecognized;
  for (const Row& row : kTable) {
    if (!Is(text, row.verb)) continue;
    Command command{text, {}, std::nullopt, &dataPhase};
    if (const char* refusal = row.check(command, connection)) {
      LogIfRefusedForItsRequest(row.verb, command, connection, refusal);
      return refusal;
    }
    return row.apply(command, connection);
  }
  return reply::kUnrecognized;
}

}  // namespace zelko::mail
