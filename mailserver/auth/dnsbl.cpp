// DNS blocklists; see dnsbl.h.
#include "mailserver/auth/dnsbl.h"

namespace zelko::mail {

DnsblAnswer ClassifyDnsblAnswer(const IpAddress& answer) {
  if (answer.v6) return DnsblAnswer::NotListed;
  const auto& b = answer.bytes;
  if (b[0] != 127) return DnsblAnswer::NotListed;
  if (b[1] == 255 && b[2] == 255) return DnsblAnswer::ErrorCode;
  if (b[1] == 0 && b[2] == 0 && b[3] >= 2 && b[3] <= 254) return DnsblAnswer::Listed;
  return DnsblAnswer::NotListed;
}

std::string DnsblQueryName(const IpAddress& client, const std::string& zone) {
  return client.ReversedLabels() + "." + zone;
}

// Zones are asked in the given order, and the first listing returns at once. Later zones are then
// never asked, and the verdict holds only the error codes and failures gathered before it.
DnsblVerdict CheckDnsbl(AuthDns& dns, const IpAddress& client, const std::vector<std::string>& zones) {
  DnsblVerdict verdict;
  for (const std::string& zone : zones) {
    const DnsAnswer<IpAddress> answer = dns.Addresses(DnsblQueryName(client, zone), false);
    // A NoAnswer status records the zone as failed; any records it carries are still classified
    // below.
    if (answer.status == AnswerStatus::NoAnswer) verdict.failed.push_back(zone);
    bool errorCode = false;
    for (const IpAddress& address : answer.records) {
      switch (ClassifyDnsblAnswer(address)) {
        case DnsblAnswer::Listed:
          verdict.listing = DnsblFinding{zone, address.Text()};
          return verdict;
        case DnsblAnswer::ErrorCode:
          // The flag keeps one error-code finding per zone even when the zone answers several such
          // addresses.
          if (!errorCode) verdict.errorCodes.push_back(DnsblFinding{zone, address.Text()});
          errorCode = true;
          break;
        case DnsblAnswer::NotListed:
          break;
      }
    }
  }
  return verdict;
}

std::string DnsblRefusal(const IpAddress& client, const std::string& zone) {
  return "554 Client host [" + client.Text() + "] blocked using " + zone + "\r\n";
}

}  // namespace zelko::mail
