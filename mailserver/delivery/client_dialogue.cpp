// Replies, commands and log texts of the delivery dialogue; see
// client_dialogue.h.
#include "mailserver/delivery/client_dialogue.h"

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
};

std::string CommandAfter(ClientState state, const ClientEnvelope& envelope) {
  switch (state) {
    case ClientState::Greeting:
      return "HELO " + envelope.hostName + "\r\n";
    case ClientState::HeloSent:
      return "MAIL FROM: <" + envelope.from + ">\r\n";
    case ClientState::MailSent:
      return "RCPT TO: <" + envelope.rcpt + ">\r\n";
    case ClientState::RcptSent:
      return "DATA\r\n";
    case ClientState::MessageSent:
      return "QUIT\r\n";
    case ClientState::DataSent:
    case ClientState::QuitSent:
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
  }
  return "?";
}

ClientStep OnReply(ClientState state, std::string_view reply, const ClientEnvelope& envelope) {
  if (state == ClientState::QuitSent) return {ClientAction::Delivered, state, {}, {}};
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

bool GreetingNeedsSecondReceive(std::string_view firstReceive) {
  return firstReceive.substr(0, 3) == "220" && firstReceive.find("220 ") == std::string_view::npos;
}

}  // namespace zelko::mail
