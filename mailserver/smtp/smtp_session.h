// The SMTP command interpreter: HandleCommand answers one command text and
// moves the transaction of its SmtpConnection along. It does no I/O of its
// own; DATA hands over to a DataPhase (the socket reception in the server, a
// stand-in in tests).
//
// Runs on the connection's thread; of the connection's context it reads the
// maximum message size, the recipient limit and what routing needs to refuse
// a relay.
#pragma once

#include <string>
#include <string_view>

#include "mailserver/smtp/smtp_connection.h"

namespace zelko::mail {

// How a DATA phase ended: the message complete in its received file; a
// local failure (or a lost client); or a message refused for what it holds
// (a bare CR or LF, more than the maximum size, more than kMaxHops
// "Received:" lines). Of a message not received nothing is kept.
enum class DataOutcome { Received, Failed, BareLineEnd, TooLarge, TooManyHops };

class DataPhase {
 public:
  virtual ~DataPhase() = default;
  virtual DataOutcome Receive(SmtpConnection& connection) = 0;
};

SessionState StateOf(const SmtpConnection& connection);
const char* ToString(SessionState state);

// The reply to one command text (never empty). The text ends at its first
// zero byte. MAIL and RCPT read their parameters from the first line only;
// HELO and EHLO take the first word after the blank, skipping CR, LF and
// blanks, so a name on a later line of the text still counts; DATA, RSET,
// NOOP and QUIT look at their four letters only. STARTTLS (offered when the
// context's TLS set-up has a certificate) leaves `tlsRequested` set: the
// caller sends the reply, then makes the handshake.
std::string HandleCommand(std::string_view command, SmtpConnection& connection, DataPhase& dataPhase);

// A received message that routing could not keep: its transaction ends and
// the client hears "451 Request action aborted: local error in processing"
// (the reply returned) instead of "250".
std::string RefuseUnroutedMessage(SmtpConnection& connection);

// Reply texts.
namespace reply {
inline constexpr const char* kEhlo = "250 hello\r\n";
inline constexpr const char* kDataStart = "354 Ok Send data ending with <CRLF>.<CRLF>\r\n";
inline constexpr const char* kResetting = "250 Resetting\r\n";
inline constexpr const char* kOk = "250 OK\r\n";
inline constexpr const char* kGoodbye = "221 Goodbye\r\n";
inline constexpr const char* kUnrecognized = "500 Syntex error, command unrecognized\r\n";
inline constexpr const char* kBadArguments = "501 Syntex error in parameters or arguments\r\n";
inline constexpr const char* kInvalidAddress = "501 Invalid Address\r\n";
inline constexpr const char* kRelayDenied = "550 Relaying denied\r\n";
// RFC 7505: the recipient's domain publishes a null MX.
inline constexpr const char* kDomainTakesNoMail = "556 Domain does not accept mail\r\n";
inline constexpr const char* kUserUnknown = "550 User unknown\r\n";
inline constexpr const char* kBareLineEnd = "554 Message refused: bare CR or LF in the data\r\n";
inline constexpr const char* kTooManyHops = "554 Too many hops\r\n";
inline constexpr const char* kSendHelloFirst = "503 Send hello first\r\n";
inline constexpr const char* kNeedMailFromFirst = "503 Need Mail From: first\r\n";
inline constexpr const char* kSenderAlreadySpecified = "503 Sender already specified\r\n";
inline constexpr const char* kNeedHelloFirst = "503 Need Hello: first\r\n";
inline constexpr const char* kNeedMailFromFirstData = "503 Need MAIL FROM: first\r\n";
inline constexpr const char* kNeedRcptToFirst = "503 Need RCPT TO: first\r\n";
inline constexpr const char* kAlreadyReceived = "503 Already received data\r\n";
inline constexpr const char* kExceededStorage = "552 Requested mail action aborted: exceeded storage allocation\r\n";
inline constexpr const char* kLocalError = "451 Request action aborted: local error in processing\r\n";
inline constexpr const char* kTooManyRecipients = "452 Too many recipients\r\n";
inline constexpr const char* kTooManyConnections = "421 Too many connections, try again later\r\n";
inline constexpr const char* kReadyToStartTls = "220 Ready to start TLS\r\n";
inline constexpr const char* kTlsActive = "503 TLS already active\r\n";
}  // namespace reply

}  // namespace zelko::mail
