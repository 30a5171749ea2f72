// libFuzzer target: arbitrary bytes as the commands of one SMTP session.
//
// The input is cut at each LF into command texts (each keeps its LF), which
// are handed to the command interpreter in turn, as the connection thread
// does. Every reply must be one line ending in CR LF with a three-digit
// code, the recipient list must stay within its limit, and a stored name or
// address must never be longer than its field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "mailserver/context/mail_context.h"
#include "mailserver/smtp/smtp_session.h"

namespace {

using namespace zelko::mail;

// Stands in for the socket reception: the message is complete at once.
class InstantDataPhase final : public DataPhase {
 public:
  DataOutcome Receive(SmtpConnection& connection) override {
    connection.receivedFile = "/spool/tmp/1fuzz";
    connection.messageId = "1fuzz@fuzz.test";
    connection.messageSize = 1;
    return DataOutcome::Received;
  }
};

std::shared_ptr<const MailContext> Context() {
  auto context = std::make_shared<MailContext>(*BuildMailContext("/nonexistent", HostIdentity{"fuzz.test", {}}));
  context->limits.maxRecipients = 8;  // reached by short inputs too
  return context;
}

bool IsReplyLine(const std::string& reply) {
  if (reply.size() < 6 || !reply.ends_with("\r\n")) return false;
  if (reply.find("\r\n") != reply.size() - 2) return false;
  for (int i = 0; i < 3; ++i)
    if (reply[i] < '0' || reply[i] > '9') return false;
  return reply[3] == ' ';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::shared_ptr<const MailContext> context = Context();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  SmtpConnection connection;
  connection.context = context;
  connection.peerAddressText = "127.0.0.1";
  InstantDataPhase dataPhase;
  while (!input.empty() && connection.state != SessionState::Ending) {
    std::size_t end = input.find('\n');
    std::string_view command = input.substr(0, end == std::string_view::npos ? input.size() : end + 1);
    input.remove_prefix(command.size());
    std::string reply = HandleCommand(command, connection, dataPhase);
    if (!IsReplyLine(reply)) std::abort();
    if (connection.recipients.size() > context->limits.maxRecipients) std::abort();
    if (connection.heloName.size() > kNameWidth || connection.sender.size() > kNameWidth) std::abort();
  }
  return 0;
}
