// The checks of a received message; see inbound_checks.h.
#include "mailserver/auth/inbound_checks.h"

#include "mailserver/auth/dmarc.h"
#include "mailserver/spool/spool_io.h"

namespace zelko::mail {
namespace {

// How much a DMARC verdict weighs against the message.
int Severity(const DmarcVerdict& verdict) {
  if (verdict.result != DmarcResult::Fail) return 0;
  return 1 + static_cast<int>(verdict.disposition);
}

}  // namespace

InboundJudgement CheckReceivedMessage(AuthDns& dns, const MessageParts& message, const InboundClient& client,
                                      std::time_t now, int roll) {
  InboundJudgement judgement;
  AuthVerdicts& verdicts = judgement.verdicts;
  verdicts.spf = CheckSpf(dns, client.address, client.mailFrom, client.helo);
  const std::vector<DkimVerdict> signatures = VerifyDkim(message, dns, now);
  const std::vector<std::string> from = FromDomainsOf(message);
  verdicts.dkim = ReportedDkim(signatures, from.empty() ? "" : from.front());
  if (from.empty()) verdicts.dmarc.result = DmarcResult::PermError;  // no From domain to judge
  // Each From domain is judged; the one whose policy bites most is reported.
  for (const std::string& domain : from) {
    DmarcVerdict verdict = CheckDmarc(dns, domain, verdicts.spf, signatures, roll);
    if (&domain == &from.front() || Severity(verdict) > Severity(verdicts.dmarc)) verdicts.dmarc = std::move(verdict);
  }
  judgement.rejected = verdicts.dmarc.result == DmarcResult::Fail && verdicts.dmarc.disposition == DmarcPolicy::Reject;
  return judgement;
}

std::string DmarcRefusal(std::string_view domain) {
  std::string shown;  // a stranger's text: no byte of it may end the reply
  for (char c : domain)
    if (static_cast<unsigned char>(c) > 0x20 && c != 0x7f) shown += c;
  return "550 DMARC policy of " + shown + " rejects this message\r\n";
}

std::string StampedMessage(std::string_view data, std::string_view field, std::string_view hostName) {
  std::string out(field);
  bool inHeader = true;
  bool dropping = false;  // within a field that goes, up to its next unfolded line
  while (!data.empty()) {
    const std::size_t end = data.find("\r\n");
    const std::size_t length = end == std::string_view::npos ? data.size() : end + 2;
    const std::string_view line = data.substr(0, length);
    data.remove_prefix(length);
    if (!inHeader) {
      out += line;
      continue;
    }
    if (line == "\r\n" || line.empty()) {
      inHeader = false;
      out += line;
      continue;
    }
    const bool fold = line.front() == ' ' || line.front() == '\t';
    if (!fold) {
      // The field with its folds, as SplitMessage reads it.
      std::string text(line.substr(0, line.find("\r\n")));
      for (std::string_view rest = data; !rest.empty() && (rest.front() == ' ' || rest.front() == '\t');) {
        const std::size_t next = rest.find("\r\n");
        text += "\r\n" + std::string(rest.substr(0, next));
        rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 2);
      }
      const MessageParts parts = SplitMessage(text + "\r\n");
      dropping = !parts.fields.empty() && ClaimsHost(parts.fields.front(), hostName);
    }
    if (!dropping) out += line;
  }
  return out;
}

bool StampReceivedFile(const std::string& path, std::string_view field, std::string_view hostName) {
  std::optional<std::string> data = ReadWholeFile(path);
  if (!data) return false;
  const std::string stamped = StampedMessage(*data, field, hostName);
  if (stamped == *data) return true;
  return ReplaceFile(path, stamped);
}

}  // namespace zelko::mail
