// Trusted clients for relaying; see relay_policy.h.
#include "mailserver/context/relay_policy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/decimal.h"

namespace zelko::mail {
namespace {

std::optional<in_addr_t> ParseAddress(std::string_view text) {
  in_addr parsed{};
  std::string copy(text);
  if (::inet_pton(AF_INET, copy.c_str(), &parsed) != 1) return std::nullopt;
  return ntohl(parsed.s_addr);
}

std::optional<Ipv4Network> ParseNetwork(std::string_view line) {
  std::size_t slash = line.find('/');
  auto address = ParseAddress(line.substr(0, slash));
  if (!address) return std::nullopt;
  int prefix = 32;
  if (slash != std::string_view::npos) {
    std::optional<long long> digits = ParseDecimal(line.substr(slash + 1), 0, 32);
    if (!digits) return std::nullopt;
    prefix = static_cast<int>(*digits);
  }
  Ipv4Network network{*address, prefix};
  network.address &= prefix == 0 ? 0 : ~in_addr_t{0} << (32 - prefix);
  return network;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

}  // namespace

bool Ipv4Network::Contains(in_addr_t hostOrder) const {
  in_addr_t mask = prefix == 0 ? 0 : ~in_addr_t{0} << (32 - prefix);
  return (hostOrder & mask) == address;
}

RelayPolicy RelayPolicy::Parse(std::string_view text, std::vector<std::string> localAddresses) {
  RelayPolicy policy;
  policy.m_localAddresses = std::move(localAddresses);
  policy.m_networks.push_back({0x7F000000, 8});  // 127.0.0.0/8
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    std::string_view line = Trim(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (!line.empty() && line.front() != '#') {
      if (auto network = ParseNetwork(line)) policy.m_networks.push_back(*network);
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return policy;
}

RelayPolicy RelayPolicy::Load(const std::filesystem::path& startFolder, std::vector<std::string> localAddresses) {
  std::ifstream in(startFolder / kRelayNetworksFileName, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  return Parse(text.str(), std::move(localAddresses));
}

bool RelayPolicy::IsTrusted(std::string_view peer) const {
  if (std::find(m_localAddresses.begin(), m_localAddresses.end(), peer) != m_localAddresses.end()) return true;
  auto address = ParseAddress(peer);
  if (!address) return false;
  return std::any_of(m_networks.begin(), m_networks.end(),
                     [&](const Ipv4Network& network) { return network.Contains(*address); });
}

}  // namespace zelko::mail
