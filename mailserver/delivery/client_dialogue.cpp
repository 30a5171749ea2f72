// Replies, commands and log texts of the delivery dialogue; see
// client_dialogue.h.
#include "mailserver/delivery/client_dialogue.h"

#include <strings.h>

namespace zelko::mail {
namespace {

struct Row {
  ClientState state;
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
    case ClientState::DataSent:
    case ClientState::QuitSent:
    case ClientState::EhloSent:
    case ClientState::StartTlsSent:
      break;
  }
  return {};
}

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
  }
  return "?";
}

namespace {

// A line "250-KEYWORD ..." or "250 KEYWORD ..." of an EHLO reply names
// `wanted` (in any case).
bool OffersExtension(std::string_view ehloReply, std::string_view wanted) {
  for (std::size_t at = 0; at < ehloReply.size();) {
    std::size_t end = ehloReply.find('\n', at);
    std::string_view line = ehloReply.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? ehloReply.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 4 || !StartsWith(line, "250")) continue;
    std::string_view keyword = line.substr(4);
    keyword = keyword.substr(0, keyword.find(' '));
    if (keyword.size() == wanted.size() && ::strncasecmp(keyword.data(), wanted.data(), wanted.size()) == 0)
      return true;
  }
  return false;
}

}  // namespace

bool OffersStartTls(std::string_view ehloReply) { return OffersExtension(ehloReply, "STARTTLS"); }

bool OffersPipelining(std::string_view ehloReply) { return OffersExtension(ehloReply, "PIPELINING"); }

std::string PipelinedTransaction(const ClientEnvelope& envelope) {
  return CommandAfter(ClientState::HeloSent, envelope) + CommandAfter(ClientState::MailSent, envelope) +
         CommandAfter(ClientState::RcptSent, envelope);
}

std::optional<std::string> ReplyReader::Next() {
  for (std::size_t at = 0; at < m_pending.size();) {
    std::size_t end = m_pending.find('\n', at);
    if (end == std::string::npos) return std::nullopt;
    std::string_view line(m_pending.data() + at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    at = end + 1;
    if (line.size() < 4 || line[3] != '-') {
      std::string reply = m_pending.substr(0, at);
      m_pending.erase(0, at);
      return reply;
    }
  }
  return std::nullopt;
}

ClientStep OnReply(ClientState state, std::string_view reply, const ClientEnvelope& envelope) {
  if (state == ClientState::QuitSent) return {ClientAction::Delivered, state, {}, {}};
  const std::string mailFrom = CommandAfter(ClientState::HeloSent, envelope);
  switch (state) {
    case ClientState::Greeting:
      if (envelope.tls && StartsWith(reply, "220"))
        return {ClientAction::Send, ClientState::EhloSent, Ehlo(envelope), {}};
      break;
    case ClientState::EhloSent:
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
  for (const Row& row : kTable) {
    if (row.state != state) continue;
    if (reply.substr(0, row.wanted.size()) != row.wanted) {
      return {ClientAction::Failed, state, {}, FailureLine(row.failure, reply)};
    }
    if (state == ClientState::DataSent) return {ClientAction::SendMessage, row.next, {}, {}};
    return {ClientAction::Send, row.next, CommandAfter(state, envelope), {}};
  }
  return {ClientAction::Failed, state, {}, {}};
}

bool IsPermanentRefusal(std::string_view reply) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return reply.size() >= 3 && reply[0] == '5' && digit(reply[1]) && digit(reply[2]);
}

}  // namespace zelko::mail
