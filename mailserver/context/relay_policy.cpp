// Trusted clients for relaying; see relay_policy.h.
#include "mailserver/context/relay_policy.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/decimal.h"

namespace zelko::mail {
namespace {

// Splits at the first '/' (with none, substr to npos keeps the whole line and the prefix is the
// address's full width, 32 or 128); the digits after the slash are parsed against the bounds 0 and
// that width, and anything unparsable on either side gives nothing.
std::optional<IpNetwork> ParseNetwork(std::string_view line) {
  std::size_t slash = line.find('/');
  auto address = ParseIpAddress(line.substr(0, slash));
  if (!address) return std::nullopt;
  int prefix = address->Bits();
  if (slash != std::string_view::npos) {
    std::optional<long long> digits = ParseDecimal(line.substr(slash + 1), 0, address->Bits());
    if (!digits) return std::nullopt;
    prefix = static_cast<int>(*digits);
  }
  IpNetwork network{*address, prefix};
  for (int bit = prefix; bit < network.address.Bits(); ++bit)
    network.address.bytes[static_cast<std::size_t>(bit / 8)] &= static_cast<unsigned char>(~(0x80u >> (bit % 8)));
  return network;
}

// Strips blanks at both ends and a '\r' at the end, so a file with CRLF line ends reads like one
// with LF.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

}  // namespace

// Family and prefix matching are left to SharesPrefix; the stored address already has its host
// bits cleared.
bool IpNetwork::Contains(const IpAddress& peer) const { return peer.SharesPrefix(address, prefix); }

// The two loopback networks are added before any line, so they stay trusted even when the text is
// empty or every line is refused; refused lines are dropped without a message.
RelayPolicy RelayPolicy::Parse(std::string_view text, std::vector<std::string> localAddresses) {
  RelayPolicy policy;
  policy.m_localAddresses = std::move(localAddresses);
  policy.m_networks.push_back(*ParseNetwork("127.0.0.0/8"));
  policy.m_networks.push_back(*ParseNetwork("::1/128"));
  std::size_t at = 0;
  // `<=` lets a last line without '\n' be read; an empty text yields one empty line, which is
  // skipped.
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

// The file is read whole in binary; when it cannot be opened the text stays empty and only
// loopback and the local addresses are trusted.
RelayPolicy RelayPolicy::Load(const std::filesystem::path& startFolder, std::vector<std::string> localAddresses) {
  std::ifstream in(startFolder / kRelayNetworksFileName, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  return Parse(text.str(), std::move(localAddresses));
}

// A peer that does not parse is never trusted; local addresses are parsed on each call and
// compared as parsed values, so two spellings of one address match.
bool RelayPolicy::IsTrusted(std::string_view peer) const {
  auto address = ParseIpAddress(peer);
  if (!address) return false;
  for (const std::string& own : m_localAddresses) {
    if (ParseIpAddress(own) == address) return true;
  }
  return std::any_of(m_networks.begin(), m_networks.end(),
                     [&](const IpNetwork& network) { return network.Contains(*address); });
}

}  // namespace zelko::mail
