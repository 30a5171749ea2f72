// Who may relay: a client is trusted when its address is in 127.0.0.0/8 or
// is ::1, is one of this machine's own addresses, or lies in a network
// listed in "relay_networks.inf" in the start folder (one network a line,
// "a.b.c.d/n" or "2001:db8::/32"; a missing file lists none). Addresses
// are read as ParseIpAddress reads them: an IPv4-mapped IPv6 address is the
// IPv4 address it carries. Mail to local users is accepted
// from anyone; mail to remote domains only from trusted clients, so the
// server is no open relay.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "mailserver/auth/ip_address.h"

namespace zelko::mail {

inline constexpr const char* kRelayNetworksFileName = "relay_networks.inf";

struct IpNetwork {
  IpAddress address;  // host bits cleared
  int prefix = 32;

  // Same family and the same first `prefix` bits.
  bool Contains(const IpAddress& peer) const;
};

class RelayPolicy {
 public:
  // Lines that are empty or start with "#" are skipped; lines that are not
  // an address ("a.b.c.d", "2001:db8::1") with an optional "/n" (n up to 32
  // for IPv4, 128 for IPv6) are skipped too.
  static RelayPolicy Parse(std::string_view text, std::vector<std::string> localAddresses);
  // Reads the file in `startFolder`; a missing or unreadable file lists none.
  static RelayPolicy Load(const std::filesystem::path& startFolder, std::vector<std::string> localAddresses);

  // `peer` as the listener writes it ("192.0.2.1", "2001:db8::1").
  bool IsTrusted(std::string_view peer) const;
  const std::vector<IpNetwork>& Networks() const { return m_networks; }

 private:
  std::vector<IpNetwork> m_networks;
  std::vector<std::string> m_localAddresses;
};

}  // namespace zelko::mail
