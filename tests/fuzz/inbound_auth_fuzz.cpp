// libFuzzer target: a stranger's message and DNS texts through the checks of
// received mail. The input's first line is every TXT record the DNS
// answers (an SPF, DKIM key or DMARC text); the rest is the received file.
// The message is split, its signatures read and verified, SPF evaluated for
// the domain, DMARC judged, the field written and forged fields removed.
// Nothing may crash; the field must stay one line; stamping must keep the
// body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mailserver/auth/authentication_results.h"
#include "mailserver/auth/inbound_checks.h"

namespace {

using namespace zelko::mail;

// Every name has the input's TXT record, an address and an exchanger.
class FuzzDns final : public AuthDns {
 public:
  explicit FuzzDns(std::string text) : m_text(std::move(text)) {}
  DnsAnswer<std::string> Txt(const std::string&) override { return {AnswerStatus::Found, {m_text}}; }
  DnsAnswer<IpAddress> Addresses(const std::string&, bool v6) override {
    return {AnswerStatus::Found, {*ParseIpAddress(v6 ? "2001:db8::1" : "192.0.2.1")}};
  }
  DnsAnswer<MxRecord> Mx(const std::string&) override { return {AnswerStatus::Found, {{10, "mx.example.test"}}}; }
  DnsAnswer<std::string> Ptr(const IpAddress&) override { return {AnswerStatus::Found, {"mx.example.test"}}; }

 private:
  std::string m_text;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string txt(input.substr(0, newline));
  const std::string_view message = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  FuzzDns dns(txt);
  for (const char* client : {"192.0.2.1", "2001:db8::7"}) {
    InboundJudgement judgement = CheckReceivedMessage(dns, SplitMessage(message),
                                                      {*ParseIpAddress(client), "helo.test", "a@example.test"}, 0, 0);
    const std::string field = AuthenticationResultsField("mail.zelko.test", judgement.verdicts);
    if (field.find("\r\n") != field.size() - 2 || field.find('\n') != field.size() - 1) std::abort();
    const std::string stamped = StampedMessage(message, field, "mail.zelko.test");
    if (!stamped.starts_with(field)) std::abort();
    const std::size_t end = message.find("\r\n\r\n");
    if (end != std::string_view::npos && !stamped.ends_with(message.substr(end))) std::abort();
  }
  ParseDmarcRecord(txt);
  ParseTagList(txt);
  return 0;
}
