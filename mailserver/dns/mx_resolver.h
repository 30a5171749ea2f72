// FindExchangers: the mail exchangers of a mail domain, asked of the DNS
// server named on the first line of "mail_dns.inf" in the start folder (read
// again for every lookup; created with the default server and "\r\n" when
// missing). The default server is the first "nameserver" of
// /etc/resolv.conf, else "localhost".
//
// The query goes through the record query layer (record_query.h): glibc's
// resolver on a private state that asks only that server, again within the
// reply wait when a datagram is lost, and over TCP when the reply came
// truncated; names in the reply are read with dn_expand, compression
// pointers and all. Every MX record counts: the exchangers come sorted by
// preference, equal preferences in random order (RFC 5321 5.1); a domain
// without MX records (or unknown to the server) has its own addresses as its
// exchanger; a null MX (RFC 7505) says the domain takes no mail.
//
// Names (the server's) are resolved through the resolver seam
// (platform/resolver.h). Called at the same time from connection threads
// (routing) and delivery threads: each lookup has its own resolver state.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mailserver/dns/exchangers.h"
#include "mailserver/dns/record_query.h"

namespace zelko::mail {

inline constexpr const char* kDnsSettingsFileName = "mail_dns.inf";
inline constexpr const char* kFallbackDnsServer = "localhost";
inline constexpr std::uint16_t kDnsPort = 53;
inline constexpr std::chrono::milliseconds kDnsReplyWait{5000};
inline constexpr std::size_t kDnsServerWidth = 259;  // characters of the first line used
inline constexpr std::size_t kHostTextWidth = 199;   // longest exchanger name handed to callers

// A number below `bound` (at least 1); orders exchangers of equal
// preference. Empty: a random one.
using TieBreak = std::function<std::size_t(std::size_t bound)>;

struct MxLookupSettings {
  std::string startFolder;                   // where "mail_dns.inf" lies
  std::atomic<std::uint16_t>& queryCounter;  // process-wide; counts the lookups sent
  std::uint16_t serverPort = kDnsPort;       // tests use a port of their own
  std::chrono::milliseconds replyWait = kDnsReplyWait;
  std::string resolvConfPath = "/etc/resolv.conf";  // source of the default server
  TieBreak tieBreak = {};                           // tests make the order of equal preferences stable
};

// The default DNS server: the first "nameserver" of the given resolv.conf,
// else "localhost".
std::string DefaultDnsServer(const std::string& resolvConfPath);

// The DNS server to ask now: the first line of "mail_dns.inf" (up to 259
// characters), or the default when the file has no line. A missing file is
// created (with missing folders) holding the default and "\r\n".
std::string ReadDnsServer(const MxLookupSettings& settings);

// At most 19 characters, four fields of the digits 0-9 separated by three
// dots, each field below 256; an empty field counts as 0.
bool IsDottedQuad(std::string_view text);

// The names of `records` sorted by preference (lowest first), each run of
// equal preferences shuffled with `tieBreak`; a name longer than 199
// characters, or the root (a null MX among other records), is left out.
std::vector<std::string> OrderExchangers(std::vector<MxRecord> records, const TieBreak& tieBreak = {});

// What an MX answer says: Listed (ordered), Implicit for a name without MX
// records or an unknown name, Null when every record names the root,
// NoAnswer when no usable answer came, or every name was unusable.
Exchangers ReadExchangers(const DnsAnswer<MxRecord>& answer, const TieBreak& tieBreak = {});

// The exchangers of `domain`: Implicit without a query for an empty domain
// or a dotted quad; NoAnswer when the server's name does not resolve or the
// resolver state cannot be made; else what the server's answer says.
Exchangers FindExchangers(const MxLookupSettings& settings, std::string_view domain);

// The most preferred exchanger's name, "" when there is none or no answer.
std::string LookupMX(const MxLookupSettings& settings, std::string_view domain);

}  // namespace zelko::mail
