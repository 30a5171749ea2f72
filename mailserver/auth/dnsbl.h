// DNS blocklists: whether a client's address is listed in one of the zones
// of ZELKOMAIL_DNSBL. The question is an A record of the reversed address
// under the zone (IPv4 "4.3.2.1.zone"; IPv6 its 32 nibbles, lowest first).
// An answer in 127.0.0.2 to 127.0.0.254 is a listing; one in
// 127.255.255.0/24 is the list's error code (it refuses the asker: a query
// through a public resolver, a quota), never a listing; any other answer,
// no record, and a lookup that fails let the client in. The zones are asked
// in order until one lists the address. No I/O but the AuthDns's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mailserver/auth/auth_dns.h"
#include "mailserver/auth/ip_address.h"

namespace zelko::mail {

enum class DnsblAnswer { Listed, ErrorCode, NotListed };

// What one answer address means.
DnsblAnswer ClassifyDnsblAnswer(const IpAddress& answer);

// "4.3.2.1.zone" for 1.2.3.4.
std::string DnsblQueryName(const IpAddress& client, const std::string& zone);

struct DnsblFinding {
  std::string zone;
  std::string answer;  // the address the zone answered
};

struct DnsblVerdict {
  std::optional<DnsblFinding> listing;   // the first zone that lists the client
  std::vector<DnsblFinding> errorCodes;  // zones that answered an error code
  std::vector<std::string> failed;       // zones that gave no answer
};

DnsblVerdict CheckDnsbl(AuthDns& dns, const IpAddress& client, const std::vector<std::string>& zones);

// "554 Client host [ADDRESS] blocked using ZONE\r\n".
std::string DnsblRefusal(const IpAddress& client, const std::string& zone);

}  // namespace zelko::mail
