// MX lookup over UDP; the message bytes are mx_message.h's.
#include "mailserver/dns/mx_resolver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "mailserver/dns/mx_message.h"
#include "mailserver/spool/spool_files.h"
#include "mailserver/spool/spool_io.h"
#include "mailserver/text/line_cursor.h"
#include "platform/resolver.h"
#include "platform/unique_fd.h"

namespace zelko::mail {
namespace {

constexpr std::size_t kDatagramBuffer = 4096;

std::optional<std::uint32_t> ServerAddress(const std::string& server) {
  in_addr address{};
  if (::inet_pton(AF_INET, server.c_str(), &address) == 1) return address.s_addr;
  auto entry = ResolveHost(server);
  if (!entry || entry->addresses.empty()) return std::nullopt;
  return entry->addresses.front();
}

bool Resolves(const std::string& name) {
  auto entry = ResolveHost(name);
  return entry && !entry->addresses.empty();
}

}  // namespace

std::string DefaultDnsServer(const std::string& resolvConfPath) {
  std::ifstream file(resolvConfPath);
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream words(line);
    std::string keyword, server;
    if (words >> keyword >> server && keyword == "nameserver") return server;
  }
  return kFallbackDnsServer;
}

std::string ReadDnsServer(const MxLookupSettings& settings) {
  std::string path = settings.startFolder + "/" + kDnsSettingsFileName;
  if (auto bytes = ReadWholeFile(path)) {
    if (auto first = LineCursor(*bytes).Next()) return first->substr(0, kDnsServerWidth);
    return DefaultDnsServer(settings.resolvConfPath);
  }
  std::string server = DefaultDnsServer(settings.resolvConfPath);
  // Only a missing file is made; one that exists but cannot be read stays.
  if (!PathExists(path)) ReplaceFile(path, server + "\r\n");
  return server;
}

std::optional<std::string> ExchangeDatagram(std::uint32_t serverAddress, std::uint16_t port, std::string_view query,
                                            std::uint16_t id, std::chrono::milliseconds wait) {
  UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return std::nullopt;
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = serverAddress;
  // Connected, so the kernel already drops datagrams of other senders.
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) return std::nullopt;
  // A datagram lost on the way (a busy server's full queue) is sent again
  // at each of kDnsSends equal steps of the wait, as every resolver does;
  // a reply to any of them counts, since they carry the same identifier.
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + wait;
  const auto step = wait / kDnsSends;
  auto nextSend = start;
  int sent = 0;
  char buffer[kDatagramBuffer];
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    if (now >= nextSend) {
      if (::send(socket.get(), query.data(), query.size(), 0) != static_cast<ssize_t>(query.size()))
        return std::nullopt;
      nextSend = ++sent < kDnsSends ? nextSend + step : deadline;
    }
    // Rounded up: a wait cut to whole milliseconds would end it early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(std::min(deadline, nextSend) - now);
    pollfd ready{socket.get(), POLLIN, 0};
    int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) return std::nullopt;
    if (polled == 0) continue;
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    ssize_t n = ::recvfrom(socket.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;  // e.g. ECONNREFUSED: nobody serves that port
    }
    std::string_view datagram(buffer, static_cast<std::size_t>(n));
    if (from.sin_addr.s_addr != serverAddress || from.sin_port != htons(port)) continue;
    if (MessageId(datagram) != id) continue;
    return std::string(datagram.substr(0, kDnsReplySize));
  }
}

std::optional<std::string> AskMX(const MxLookupSettings& settings, std::string_view domain) {
  if (domain.empty() || IsDottedQuad(domain)) return std::string();
  auto server = ServerAddress(ReadDnsServer(settings));
  if (!server) return std::nullopt;
  std::uint16_t id = settings.queryCounter.fetch_add(1, std::memory_order_relaxed);
  std::string query = BuildMxQuery(id, domain);
  auto reply = ExchangeDatagram(*server, settings.serverPort, query, id, settings.replyWait);
  if (!reply) return std::nullopt;
  auto exchange = ReadMxReply(*reply, EncodeQName(domain).size());
  if (!exchange) return std::string();
  return ChooseExchanger(*exchange, domain, Resolves).value_or("");
}

std::string LookupMX(const MxLookupSettings& settings, std::string_view domain) {
  return AskMX(settings, domain).value_or("");
}

}  // namespace zelko::mail
