// DiscoverHostName: this machine's name and IPv4 addresses as the mail
// server sees them. The name resolves through the resolver seam; its
// addresses come first, then the addresses of the machine's up interfaces
// not yet listed, at most 10 in all. A name that does not resolve leaves the
// bare machine name and an empty list.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/resolver.h"

namespace zelko::mail {

struct HostIdentity {
  std::string hostName;
  std::array<std::string, 10> addresses;
};

// The pure part: from the machine name, its resolution and the interface
// addresses (network byte order).
HostIdentity BuildHostIdentity(const std::string& machineName, const std::optional<HostEntry>& resolved,
                               const std::vector<std::uint32_t>& interfaceAddresses);

// IPv4 addresses of the interfaces that are up (getifaddrs).
std::vector<std::uint32_t> InterfaceAddresses();

// Fills the host name and the local address list of the process-wide values.
void DiscoverHostName();

}  // namespace zelko::mail
