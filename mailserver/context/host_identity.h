// DiscoverHostIdentity: this machine's name and addresses as the mail
// server sees them. The name resolves through the resolver seam; its
// addresses come first, then the IPv4 addresses of the machine's up
// interfaces not yet listed, then their IPv6 addresses, at most 10 in all. A name that does not resolve leaves the
// bare machine name and an empty list.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mailserver/context/mail_context.h"
#include "platform/resolver.h"

namespace zelko::mail {

// The pure part: from the machine name, its resolution and the interface
// addresses (IPv4 in network byte order; IPv6 as text, "2001:db8::1").
HostIdentity BuildHostIdentity(const std::string& machineName, const std::optional<HostEntry>& resolved,
                               const std::vector<std::uint32_t>& interfaceAddresses,
                               const std::vector<std::string>& interfaceAddresses6 = {});

// IPv4 addresses of the interfaces that are up (getifaddrs).
std::vector<std::uint32_t> InterfaceAddresses();
// IPv6 addresses of the interfaces that are up, as text (getifaddrs).
std::vector<std::string> InterfaceAddresses6();

// The host name and local address list of this machine (gethostname, the
// resolver seam, getifaddrs).
HostIdentity DiscoverHostIdentity();

}  // namespace zelko::mail
