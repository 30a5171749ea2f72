// LookupMX: the mail exchanger of a mail domain, asked of the DNS server
// named on the first line of "mail_dns.inf" in the start folder (read again
// for every query; created with the default server and "\r\n" when missing).
// The default server is the first "nameserver" of /etc/resolv.conf, else
// "localhost".
//
// One UDP query per lookup, sent again at each third of the reply wait
// while no reply has come (a datagram lost on a busy machine is not a failed
// lookup). Only a datagram from the
// server's address and port that carries the query's identifier is taken as
// the reply; other datagrams are ignored until the reply wait ends, which
// ends in no result. Names (the server's, the exchanger's candidates) are
// resolved through the resolver seam (platform/resolver.h).
//
// Called at the same time from connection threads (routing) and delivery
// threads: each call has its own socket and buffers; the query counter is
// the one shared value and is atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelko::mail {

inline constexpr const char* kDnsSettingsFileName = "mail_dns.inf";
inline constexpr const char* kFallbackDnsServer = "localhost";
inline constexpr std::uint16_t kDnsPort = 53;
inline constexpr std::chrono::milliseconds kDnsReplyWait{5000};
inline constexpr int kDnsSends = 3;                  // times a query is sent within the reply wait
inline constexpr std::size_t kDnsServerWidth = 259;  // characters of the first line used

struct MxLookupSettings {
  std::string startFolder;                   // where "mail_dns.inf" lies
  std::atomic<std::uint16_t>& queryCounter;  // process-wide; gives each query its identifier
  std::uint16_t serverPort = kDnsPort;       // tests use a port of their own
  std::chrono::milliseconds replyWait = kDnsReplyWait;
  std::string resolvConfPath = "/etc/resolv.conf";  // source of the default server
};

// The default DNS server: the first "nameserver" of the given resolv.conf,
// else "localhost".
std::string DefaultDnsServer(const std::string& resolvConfPath);

// The DNS server to ask now: the first line of "mail_dns.inf" (up to 259
// characters), or the default when the file has no line. A missing file is
// created (with missing folders) holding the default and "\r\n".
std::string ReadDnsServer(const MxLookupSettings& settings);

// The exchanger's host name for `domain`, or "" when none was found: for an
// empty domain, a dotted quad (no query is sent), a server name that does
// not resolve, a socket or send failure, no accepted reply within the
// reply wait, a domain too long for the reply to be read, an empty
// exchange name, or a name of more than 199 characters.
std::string LookupMX(const MxLookupSettings& settings, std::string_view domain);

// LookupMX that tells a lookup that got no answer (a server name that does
// not resolve, a socket or send failure, a refused port, no accepted reply
// within the wait: nothing) from an answer that names no exchanger ("").
// Routing asks so: a DNS server that is down for a moment must not make a
// local recipient look remote, or unknown.
std::optional<std::string> AskMX(const MxLookupSettings& settings, std::string_view domain);

// One query/reply exchange over UDP with the server at `serverAddress`
// (IPv4, network byte order) and `port`. The reply is the first datagram
// from that address and port whose identifier is `id`; nothing on a socket
// or send failure, a refused port, or when no such datagram comes in `wait`.
// The query is sent again at each of kDnsSends equal steps of `wait`.
std::optional<std::string> ExchangeDatagram(std::uint32_t serverAddress, std::uint16_t port, std::string_view query,
                                            std::uint16_t id, std::chrono::milliseconds wait);

}  // namespace zelko::mail
