// Host name and local address list discovery.
#include "mailserver/context/host_identity.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "mailserver/context/mail_constants.h"
#include "mailserver/text/bounded_text.h"

namespace zelko::mail {

// Without a resolution, only the machine name (cut to kHostNameWidth) is kept and every address
// slot stays empty. With one, the list is built in order: resolved IPv4 addresses, then interface
// IPv4 addresses, then interface IPv6 texts, with duplicates dropped and at most
// kMaxLocalAddresses in all. For example, resolved {A, B} and interfaces {B, C} give A, B, C, and
// then IPv6 in the free slots.
HostIdentity BuildHostIdentity(const std::string& machineName, const std::optional<HostEntry>& resolved,
                               const std::vector<std::uint32_t>& interfaceAddresses,
                               const std::vector<std::string>& interfaceAddresses6) {
  HostIdentity host;
  if (!resolved) {
    host.hostName = CopyBounded(machineName, static_cast<long>(kHostNameWidth));
    return host;
  }
  host.hostName = CopyBounded(resolved->officialName, static_cast<long>(kHostNameWidth));
  std::vector<std::uint32_t> listed;
  // Caps the IPv4 list at kMaxLocalAddresses and keeps only the first copy of each address, so
  // resolved addresses take the front slots.
  auto add = [&listed](std::uint32_t address) {
    if (listed.size() < kMaxLocalAddresses && std::find(listed.begin(), listed.end(), address) == listed.end())
      listed.push_back(address);
  };
  for (std::uint32_t address : resolved->addresses) add(address);
  for (std::uint32_t address : interfaceAddresses) add(address);
  for (std::size_t i = 0; i < listed.size(); ++i) host.addresses[i] = FormatIPv4(listed[i]);
  std::size_t next = listed.size();
  // IPv6 texts fill only the slots the IPv4 addresses left free. A text already among the filled
  // slots, such as an interface listed twice, is skipped.
  for (const std::string& address : interfaceAddresses6) {
    if (next >= kMaxLocalAddresses) break;
    if (std::find(host.addresses.begin(), host.addresses.begin() + static_cast<long>(next), address) !=
        host.addresses.begin() + static_cast<long>(next))
      continue;
    host.addresses[next++] = address;
  }
  return host;
}

// A failing getifaddrs gives an empty list. The unique_ptr frees the list on every return.
// Addresses are taken from s_addr and so stay in network byte order.
std::vector<std::uint32_t> InterfaceAddresses() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) return {};
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> list(raw, &::freeifaddrs);
  std::vector<std::uint32_t> addresses;
  for (const ifaddrs* entry = raw; entry != nullptr; entry = entry->ifa_next) {
    // Some entries carry no address at all; those and entries of other families are skipped before
    // the cast.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & IFF_UP) == 0) continue;
    addresses.push_back(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
  }
  return addresses;
}

std::vector<std::string> InterfaceAddresses6() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) return {};
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> list(raw, &::freeifaddrs);
  std::vector<std::string> addresses;
  for (const ifaddrs* entry = raw; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET6) continue;
    if ((entry->ifa_flags & IFF_UP) == 0) continue;
    // INET6_ADDRSTRLEN holds the longest IPv6 text. An address inet_ntop cannot format is dropped
    // rather than listed empty.
    char text[INET6_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
    if (::inet_ntop(AF_INET6, &address->sin6_addr, text, sizeof text) != nullptr) addresses.emplace_back(text);
  }
  return addresses;
}

HostIdentity DiscoverHostIdentity() {
  char name[kMachineNameBuffer] = {};
  // Asking for one byte less keeps the last byte zero, even if a long name is cut short without a
  // terminator. A failure leaves an empty name.
  if (::gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
  std::optional<HostEntry> resolved;
  if (name[0] != '\0') resolved = ResolveHost(name);
  // An empty or unresolved name skips reading the interfaces, because BuildHostIdentity does not
  // use them in that case.
  if (!resolved) return BuildHostIdentity(name, resolved, {});
  return BuildHostIdentity(name, resolved, InterfaceAddresses(), InterfaceAddresses6());
}

}  // namespace zelko::mail
