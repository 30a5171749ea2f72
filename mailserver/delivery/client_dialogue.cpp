// Replies, commands and log texts of the delivery dialogue; see
// client_dialogue.h.
#include "mailserver/delivery/client_dialogue.h"

#include <strings.h>

#include <optional>

#include "mailserver/delivery/relay_host.h"

namespace zelko::mail {
namespace {

struct Row {
  ClientState state;
  // MessageSent's row wants only "2", so any 2xx reply accepts the message.
  std::string_view wanted;   // first three characters of the reply
  std::string_view failure;  // log text when the reply differs
  ClientState next;
};

// One row per state that judges its reply; the command sent after a wanted
// reply is built in CommandAfter.
constexpr Row kTable[] = {
    {ClientState::Greeting, "220", "Server not Service", ClientState::HeloSent},
    {ClientState::HeloSent, "250", "HELO failed", ClientState::MailSent},
    {ClientState::MailSent, "250", "MAIL FROM failed", ClientState::RcptSent},
    {ClientState::RcptSent, "250", "RCPT TO failed", ClientState::DataSent},
    {ClientState::DataSent, "354", "DATA command error", ClientState::MessageSent},
    {ClientState::MessageSent, "2", "Message not accepted", ClientState::QuitSent},
    {ClientState::TlsEhloSent, "250", "EHLO failed", ClientState::MailSent},
    {ClientState::RsetSent, "250", "RSET failed", ClientState::MailSent},
};

bool StartsWith(std::string_view text, std::string_view start) { return text.substr(0, start.size()) == start; }

std::string Ehlo(const ClientEnvelope& envelope) { return "EHLO " + envelope.hostName + "\r\n"; }

// Gives the command to send after a wanted reply in `state`. HeloSent, TlsEhloSent and RsetSent
// all lead to MAIL FROM, so CommandAfter(HeloSent) serves as the MAIL FROM line throughout this
// file. States whose next step is not built here give an empty string.
std::string CommandAfter(ClientState state, const ClientEnvelope& envelope) {
  switch (state) {
    case ClientState::Greeting:
      return "HELO " + envelope.hostName + "\r\n";
    case ClientState::HeloSent:
    case ClientState::TlsEhloSent:
    case ClientState::RsetSent:
      return "MAIL FROM: <" + envelope.from + ">\r\n";
    case ClientState::MailSent:
      return "RCPT TO: <" + envelope.rcpt + ">\r\n";
    case ClientState::RcptSent:
      return "DATA\r\n";
    case ClientState::MessageSent:
      return "QUIT\r\n";
    // After DataSent comes the message body itself (SendMessage in OnReply), not a command.
    case ClientState::DataSent:
    case ClientState::QuitSent:
    case ClientState::EhloSent:
    case ClientState::StartTlsSent:
    case ClientState::AuthSent:
    case ClientState::AuthLoginSent:
    case ClientState::LoginUserSent:
      break;
  }
  return {};
}

// The reply is appended only when shorter than kLoggedReplyLimit. A longer one is left out whole,
// not cut. For example, "RCPT TO failed" with "550 no such user\r\n" gives "RCPT TO failed : 550
// no such user\r\n", line end included, since ReplyReader keeps it.
std::string FailureLine(std::string_view text, std::string_view reply) {
  if (reply.size() >= kLoggedReplyLimit) return std::string(text);
  return std::string(text) + " : " + std::string(reply);
}

}  // namespace

std::string_view ToString(ClientState state) {
  switch (state) {
    case ClientState::Greeting:
      return "greeting";
    case ClientState::HeloSent:
      return "HELO sent";
    case ClientState::MailSent:
      return "MAIL sent";
    case ClientState::RcptSent:
      return "RCPT sent";
    case ClientState::DataSent:
      return "DATA sent";
    case ClientState::MessageSent:
      return "message sent";
    case ClientState::QuitSent:
      return "QUIT sent";
    case ClientState::EhloSent:
      return "EHLO sent";
    case ClientState::StartTlsSent:
      return "STARTTLS sent";
    case ClientState::TlsEhloSent:
      return "TLS EHLO sent";
    case ClientState::RsetSent:
      return "RSET sent";
    case ClientState::AuthSent:
      return "AUTH sent";
    case ClientState::AuthLoginSent:
      return "AUTH LOGIN sent";
    case ClientState::LoginUserSent:
      return "LOGIN user sent";
  }
  return "?";
}

namespace {

// This is a whole-word match that ignores case. The lengths must be equal, so "STARTTLSX" does not
// match "STARTTLS".
bool SameWord(std::string_view word, std::string_view wanted) {
  return word.size() == wanted.size() && ::strncasecmp(word.data(), wanted.data(), wanted.size()) == 0;
}

// The text after "250-" or "250 " of the EHLO line whose keyword is
// `keyword`; nothing when no line has it.
std::optional<std::string_view> EhloLine(std::string_view ehloReply, std::string_view keyword) {
  // Walks the reply line by line. The last line may lack a newline, and then it runs to the end of
  // the reply.
  for (std::size_t at = 0; at < ehloReply.size();) {
    std::size_t end = ehloReply.find('\n', at);
    std::string_view line = ehloReply.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? ehloReply.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Only lines of at least four characters that begin with "250" count. The fourth character
    // (hyphen or space) is skipped unchecked, and the keyword is the text up to the first space:
    // "250-AUTH PLAIN LOGIN" gives "AUTH PLAIN LOGIN" for "AUTH".
    if (line.size() < 4 || !StartsWith(line, "250")) continue;
    std::string_view text = line.substr(4);
    if (SameWord(text.substr(0, text.find(' ')), keyword)) return text;
  }
  return std::nullopt;
}

}  // namespace

bool OffersStartTls(std::string_view ehloReply) { return EhloLine(ehloReply, "STARTTLS").has_value(); }

bool OffersPipelining(std::string_view ehloReply) { return EhloLine(ehloReply, "PIPELINING").has_value(); }

// Builds MAIL FROM, RCPT TO and DATA as one piece of text, in the order the table's states would
// send them one by one.
std::string PipelinedTransaction(const ClientEnvelope& envelope) {
  return CommandAfter(ClientState::HeloSent, envelope) + CommandAfter(ClientState::MailSent, envelope) +
         CommandAfter(ClientState::RcptSent, envelope);
}

// Takes one complete reply, continuation lines included, off the front of m_pending. Nothing is
// consumed until the ending line and its newline have arrived; until then the bytes stay and the
// result is empty.
std::optional<std::string> ReplyReader::Next() {
  for (std::size_t at = 0; at < m_pending.size();) {
    std::size_t end = m_pending.find('\n', at);
    if (end == std::string::npos) return std::nullopt;
    std::string_view line(m_pending.data() + at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    at = end + 1;
    // A line whose fourth character is '-' continues the reply, and any other line ends it. With
    // "250-a\r\n250 b\r\n", both lines and their CRLFs are returned and erased together.
    if (line.size() < 4 || line[3] != '-') {
      std::string reply = m_pending.substr(0, at);
      m_pending.erase(0, at);
      return reply;
    }
  }
  return std::nullopt;
}

// PLAIN is chosen as soon as it is seen, and LOGIN only when PLAIN is absent. "AUTH LOGIN PLAIN"
// gives Plain, "AUTH LOGIN" gives Login, and a bare "AUTH" gives None.
AuthMechanism ChooseAuthMechanism(std::string_view ehloReply) {
  std::optional<std::string_view> line = EhloLine(ehloReply, "AUTH");
  if (!line) return AuthMechanism::None;
  bool login = false;
  // Starts at the space after the keyword and takes each word between spaces. Doubled spaces give
  // empty words, which match nothing.
  for (std::size_t at = line->find(' '); at != std::string_view::npos && at < line->size();) {
    std::size_t start = at + 1;
    at = line->find(' ', start);
    std::string_view word = line->substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    if (SameWord(word, "PLAIN")) return AuthMechanism::Plain;
    login = login || SameWord(word, "LOGIN");
  }
  return login ? AuthMechanism::Login : AuthMechanism::None;
}

namespace {

// A relay's step that ends the attempt before MAIL: deferred, whatever the
// reply's code.
ClientStep RelayFailure(ClientState state, std::string_view text, std::string_view reply = {}) {
  // Without a reply, only the text is logged. With one, FailureLine decides whether the reply is
  // appended. The final `true` is set only on these relay failures in this file.
  return {ClientAction::Failed, state, {}, reply.empty() ? std::string(text) : FailureLine(text, reply), true};
}

// After the EHLO over TLS: AUTH with the mechanism the relay offers, or MAIL
// without a user.
ClientStep RelayAuth(std::string_view ehloReply, const ClientEnvelope& envelope) {
  // With no user, AUTH is never sent even when offered. With a user but neither PLAIN nor LOGIN
  // offered, the attempt fails at TlsEhloSent instead of sending mail unauthenticated.
  if (envelope.user.empty())
    return {ClientAction::Send, ClientState::MailSent, CommandAfter(ClientState::HeloSent, envelope), {}};
  switch (ChooseAuthMechanism(ehloReply)) {
    case AuthMechanism::Plain:
      return {ClientAction::Send,
              ClientState::AuthSent,
              "AUTH PLAIN " + AuthPlainResponse(envelope.user, envelope.password) + "\r\n",
              {}};
    case AuthMechanism::Login:
      return {ClientAction::Send, ClientState::AuthLoginSent, "AUTH LOGIN\r\n", {}};
    case AuthMechanism::None:
      break;
  }
  return RelayFailure(ClientState::TlsEhloSent, kRelayNoAuthText);
}

// The relay's dialogue up to MAIL; nothing for the states it shares with
// every exchanger's.
std::optional<ClientStep> OnRelayReply(ClientState state, std::string_view reply, const ClientEnvelope& envelope) {
  // Unlike an exchanger, a relay must take EHLO and offer and accept STARTTLS. Any missing step
  // fails the attempt instead of falling back to HELO or plain text. With implicitTls, the first
  // EHLO already goes to TlsEhloSent, skipping STARTTLS.
  switch (state) {
    case ClientState::Greeting:
      if (!StartsWith(reply, "220")) return RelayFailure(state, "Server not Service", reply);
      return ClientStep{ClientAction::Send,
                        envelope.implicitTls ? ClientState::TlsEhloSent : ClientState::EhloSent,
                        Ehlo(envelope),
                        {}};
    case ClientState::EhloSent:
      if (!StartsWith(reply, "250")) return RelayFailure(state, kRelayEhloFailedText, reply);
      if (!OffersStartTls(reply)) return RelayFailure(state, kRelayNoStartTlsText);
      return ClientStep{ClientAction::Send, ClientState::StartTlsSent, "STARTTLS\r\n", {}};
    case ClientState::StartTlsSent:
      if (!StartsWith(reply, "220")) return RelayFailure(state, kRelayStartTlsRefusedText, reply);
      return ClientStep{ClientAction::StartTls, ClientState::TlsEhloSent, Ehlo(envelope), {}};
    case ClientState::TlsEhloSent:
      if (!StartsWith(reply, "250")) return RelayFailure(state, kRelayEhloFailedText, reply);
      return RelayAuth(reply, envelope);
    // AUTH LOGIN answers two 334 challenges, the user and then the password. The password's reply
    // is then judged under AuthSent, like PLAIN's.
    case ClientState::AuthLoginSent:
      if (!StartsWith(reply, "334")) return RelayFailure(state, kRelayAuthFailedText, reply);
      return ClientStep{ClientAction::Send, ClientState::LoginUserSent, AuthLoginResponse(envelope.user) + "\r\n", {}};
    case ClientState::LoginUserSent:
      if (!StartsWith(reply, "334")) return RelayFailure(state, kRelayAuthFailedText, reply);
      return ClientStep{ClientAction::Send, ClientState::AuthSent, AuthLoginResponse(envelope.password) + "\r\n", {}};
    case ClientState::AuthSent:
      if (!StartsWith(reply, "235")) return RelayFailure(state, kRelayAuthFailedText, reply);
      return ClientStep{ClientAction::Send, ClientState::MailSent, CommandAfter(ClientState::HeloSent, envelope), {}};
    // MAIL and the later states fall through to the shared table in OnReply.
    default:
      break;
  }
  return std::nullopt;
}

}  // namespace

ClientStep OnReply(ClientState state, std::string_view reply, const ClientEnvelope& envelope) {
  // Any reply to QUIT counts as delivered, since the message was already accepted in MessageSent.
  if (state == ClientState::QuitSent) return {ClientAction::Delivered, state, {}, {}};
  if (envelope.relay) {
    if (std::optional<ClientStep> step = OnRelayReply(state, reply, envelope)) return *step;
  }
  const std::string mailFrom = CommandAfter(ClientState::HeloSent, envelope);
  switch (state) {
    case ClientState::Greeting:
      // Only with envelope.tls does a 220 greeting lead to EHLO. Otherwise, or on another reply,
      // the Greeting row sends HELO or fails with "Server not Service".
      if (envelope.tls && StartsWith(reply, "220"))
        return {ClientAction::Send, ClientState::EhloSent, Ehlo(envelope), {}};
      break;
    case ClientState::EhloSent:
      // An exchanger that refuses EHLO gets HELO and goes on without TLS. One that does not offer
      // STARTTLS, or refuses it, gets MAIL FROM in plain text.
      if (!StartsWith(reply, "250"))
        return {ClientAction::Send, ClientState::HeloSent, CommandAfter(ClientState::Greeting, envelope), {}};
      if (OffersStartTls(reply)) return {ClientAction::Send, ClientState::StartTlsSent, "STARTTLS\r\n", {}};
      return {ClientAction::Send, ClientState::MailSent, mailFrom, {}};
    case ClientState::StartTlsSent:
      if (StartsWith(reply, "220")) return {ClientAction::StartTls, ClientState::TlsEhloSent, Ehlo(envelope), {}};
      return {ClientAction::Send, ClientState::MailSent, mailFrom, {}};
    default:
      break;
  }
  // Each reply is judged by its prefix against the row's `wanted`. A wanted 354 after DATA leads
  // to SendMessage rather than a command.
  for (const Row& row : kTable) {
    if (row.state != state) continue;
    if (reply.substr(0, row.wanted.size()) != row.wanted) {
      return {ClientAction::Failed, state, {}, FailureLine(row.failure, reply)};
    }
    if (state == ClientState::DataSent) return {ClientAction::SendMessage, row.next, {}, {}};
    return {ClientAction::Send, row.next, CommandAfter(state, envelope), {}};
  }
  // A state with no row here (a relay-only state without envelope.relay, for instance) fails with
  // no log text.
  return {ClientAction::Failed, state, {}, {}};
}

// Only a '5' followed by two digits counts: "550 x" is permanent, while "450" or "5x0" is not.
bool IsPermanentRefusal(std::string_view reply) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return reply.size() >= 3 && reply[0] == '5' && digit(reply[1]) && digit(reply[2]);
}

}  // namespace zelko::mail
