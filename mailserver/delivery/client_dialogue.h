// The client side of one delivery attempt's SMTP dialogue, without any I/O:
// given the state and the reply just received, it says what to send next,
// which line goes into the message's log when the reply is not the one
// wanted, and whether the attempt has ended. The delivery attempt owns the
// socket and feeds the replies in; this file owns the texts and the order.
//
//   greeting --220--> HELO sent --250--> MAIL sent --250--> RCPT sent
//   --250--> DATA sent --354--> message sent --2xx--> QUIT sent --> delivered
//
// When the attempt may use TLS (the server has it set up, and this
// exchanger's handshake has not failed before), the greeting is answered
// with EHLO instead, and STARTTLS is used when the exchanger offers it:
//
//   greeting --220--> EHLO sent --250 with STARTTLS--> STARTTLS sent
//   --220--> (handshake) TLS EHLO sent --250--> MAIL sent ...
//
// EHLO answered without STARTTLS goes on to MAIL in clear text; EHLO
// refused falls back to HELO, as without TLS; STARTTLS refused goes on in
// clear text.
//
// Towards a relay host (relay_host.h) TLS is required and, with a user,
// AUTH follows the EHLO over TLS:
//
//   greeting --220--> EHLO sent --250 with STARTTLS--> STARTTLS sent
//   --220--> (handshake) TLS EHLO sent --250 with AUTH PLAIN--> AUTH sent
//   --235--> MAIL sent ...
//   TLS EHLO sent --250 with AUTH LOGIN only--> AUTH LOGIN sent --334-->
//   LOGIN user sent --334--> AUTH sent --235--> MAIL sent ...
//
// On 465 the handshake comes before the greeting, which is answered with the
// EHLO over TLS. EHLO without STARTTLS, or over TLS without a mechanism we
// speak, ends the attempt before the credentials or the message are sent;
// every failure before MAIL (a refused login, 535, among them) is the
// operator's setting, not the recipient's fault: it is never a refusal.
//
// A connection kept from the message before starts at RSET:
//
//   RSET sent --250--> MAIL sent ...
//
// When EHLO's reply offers PIPELINING (RFC 2920), MAIL FROM, RCPT TO and
// DATA go out in one write (PipelinedTransaction) and their replies are
// judged in order, as above.
//
// Every reply is read whole (ReplyReader): up to the line whose fourth byte
// is a blank, however the exchanger's bytes were cut into segments.
//
// Only the first three characters of a reply are compared. A reply to the
// end of the message that is not 2xx is a refusal: the attempt fails with its
// own log line instead of counting as delivered.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zelko::mail {

enum class ClientState {
  Greeting,
  HeloSent,
  MailSent,
  RcptSent,
  DataSent,
  MessageSent,
  QuitSent,
  EhloSent,
  StartTlsSent,
  TlsEhloSent,
  RsetSent,  // a kept connection, before its next message
  AuthSent,  // AUTH PLAIN, or the password of AUTH LOGIN
  AuthLoginSent,
  LoginUserSent,
};

std::string_view ToString(ClientState state);

// What the attempt does after a reply.
enum class ClientAction {
  Send,         // send `command` and receive the next reply in `next`
  SendMessage,  // send the message file, then receive the reply in `next`
  StartTls,     // make the TLS handshake, then send `command`; receive in `next`
  Delivered,    // the dialogue is complete: the message is delivered
  Failed,       // log `logLine` and end the attempt as failed
};

struct ClientStep {
  ClientAction action = ClientAction::Failed;
  ClientState next = ClientState::Greeting;
  std::string command;
  std::string logLine;
  // A failure that no reply makes permanent (the relay's own set-up).
  bool temporary = false;
};

// The values the dialogue sends.
struct ClientEnvelope {
  std::string hostName;  // after HELO
  std::string from;      // MAIL FROM: <%s>
  std::string rcpt;      // RCPT TO: <%s>
  bool tls = false;      // EHLO, and STARTTLS when offered
  // Towards a relay host: TLS required (STARTTLS, or from the first byte
  // with `implicitTls`), then AUTH when `user` is not empty.
  bool relay = false;
  bool implicitTls = false;
  std::string user{};
  std::string password{};
};

// The AUTH mechanisms of an EHLO reply that the client speaks.
enum class AuthMechanism { None, Plain, Login };
// PLAIN when the "AUTH" line names it, else LOGIN when it names that.
AuthMechanism ChooseAuthMechanism(std::string_view ehloReply);

// Log texts of a relay's dialogue.
inline constexpr std::string_view kRelayNoStartTlsText =
    "Relay offers no STARTTLS: neither the credentials nor the message were sent";
inline constexpr std::string_view kRelayNoAuthText =
    "Relay offers no AUTH PLAIN or LOGIN: neither the credentials nor the message were sent";
inline constexpr std::string_view kRelayStartTlsRefusedText = "Relay refused STARTTLS";
inline constexpr std::string_view kRelayEhloFailedText = "Relay refused EHLO";
inline constexpr std::string_view kRelayAuthFailedText =
    "Relay refused the login (ZELKOMAIL_RELAY_USER and relay_password); the message stays queued";

// Log texts of the dialogue (the problem lines of a message's log).
inline constexpr std::string_view kRecvErrorText = "Socket recv error(zero buffer recv)";
inline constexpr std::string_view kSendErrorText = "Socket send error(zero send)";
inline constexpr std::string_view kPeerNotReceivingText = "Socket Error(Peer Socket not recv)";

// Replies of this many characters or more are left out of the log line.
inline constexpr std::size_t kLoggedReplyLimit = 200;

// The EHLO reply names the STARTTLS extension on one of its lines.
bool OffersStartTls(std::string_view ehloReply);
// The EHLO reply names the PIPELINING extension on one of its lines.
bool OffersPipelining(std::string_view ehloReply);

// MAIL FROM, RCPT TO and DATA of `envelope` as one piece, for an exchanger
// that offers PIPELINING: the commands OnReply gives after MAIL's and
// RCPT's replies, sent ahead.
std::string PipelinedTransaction(const ClientEnvelope& envelope);

// The exchanger's bytes cut into whole replies: a reply ends with the line
// (ended by LF) whose fourth character is not "-" (a line of three
// characters or fewer ends it too). Bytes after a whole reply stay for the
// next one, so pipelined replies that arrive together are taken in order.
// No I/O.
class ReplyReader {
 public:
  // The most a reply may hold before the exchanger is taken as broken.
  static constexpr std::size_t kReplyLimit = 65536;

  void Feed(std::string_view bytes) { m_pending.append(bytes); }
  // The next whole reply with its line ends; nothing while it is incomplete.
  std::optional<std::string> Next();
  // Bytes received but not yet taken as a reply.
  std::size_t Pending() const { return m_pending.size(); }

 private:
  std::string m_pending;
};

// The step after `reply` arrived in `state`. In QuitSent every reply (or
// none) ends the dialogue as delivered.
ClientStep OnReply(ClientState state, std::string_view reply, const ClientEnvelope& envelope);

// A refusal that retrying cannot change: a 5xx reply ("5" and two digits).
bool IsPermanentRefusal(std::string_view reply);

}  // namespace zelko::mail
