// Who may relay: a client is trusted when its address is in 127.0.0.0/8, is
// one of this machine's own addresses, or lies in a network listed in
// "relay_networks.inf" in the start folder (one IPv4 network a line,
// "a.b.c.d/n"; a missing file lists none). Mail to local users is accepted
// from anyone; mail to remote domains only from trusted clients, so the
// server is no open relay.
#pragma once

#include <netinet/in.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zelko::mail {

inline constexpr const char* kRelayNetworksFileName = "relay_networks.inf";

struct Ipv4Network {
  in_addr_t address = 0;  // host byte order, host bits cleared
  int prefix = 32;

  bool Contains(in_addr_t hostOrder) const;
};

class RelayPolicy {
 public:
  // Lines that are empty or start with "#" are skipped; lines that are not
  // "a.b.c.d/n" (n from 0 to 32) or "a.b.c.d" are skipped too.
  static RelayPolicy Parse(std::string_view text, std::vector<std::string> localAddresses);
  // Reads the file in `startFolder`; a missing or unreadable file lists none.
  static RelayPolicy Load(const std::filesystem::path& startFolder, std::vector<std::string> localAddresses);

  // `peer` in "%d.%d.%d.%d" form.
  bool IsTrusted(std::string_view peer) const;
  const std::vector<Ipv4Network>& Networks() const { return m_networks; }

 private:
  std::vector<Ipv4Network> m_networks;
  std::vector<std::string> m_localAddresses;
};

}  // namespace zelko::mail
