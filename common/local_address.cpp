// Local address lookup and TCP port probe.
#include "common/local_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/resolver.h"
#include "platform/unique_fd.h"

namespace zelko {
namespace {

// The zeroed 256-byte buffer with only 255 offered keeps the name terminated even if gethostname
// truncates it.
std::uint32_t AddressFromHostName() {
  char name[256] = {};
  if (::gethostname(name, 255) != 0) return 0;
  auto entry = ResolveHost(name);
  if (!entry || entry->addresses.empty()) return 0;
  // A failed lookup or an empty address list gives 0, which makes GetLocalAddress fall back to the
  // route.
  return entry->addresses.front();
}

// Connecting a UDP socket sends no packet. It only makes the kernel pick the outgoing route, whose
// source address getsockname then reports.
std::uint32_t AddressFromRoute() {
  UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!udp.valid()) return 0;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(kRouteProbePort);
  remote.sin_addr.s_addr = ::inet_addr(kRouteProbeAddress);
  if (::connect(udp.get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) return 0;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(udp.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  // sin_addr is already in network byte order, matching what the host-name path returns.
  return local.sin_addr.s_addr;
}

bool ConnectsTo(std::uint32_t address, int port) {
  // Linux sends a connect to 0.0.0.0 to the loopback address; without an
  // address of our own nothing counts as running.
  if (address == 0) return false;
  UniqueFd tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!tcp.valid()) return false;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<std::uint16_t>(port));
  target.sin_addr.s_addr = address;
  // Only an accepted connection counts as running. The socket closes when tcp leaves scope, ending
  // the connection at once.
  return ::connect(tcp.get(), reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
}

}  // namespace

// The host name is tried first and the route only when that gives 0. A 0 from both makes every
// probe report the port as not running.
std::uint32_t GetLocalAddress() {
  std::uint32_t address = AddressFromHostName();
  if (address == 0) address = AddressFromRoute();
  return address;
}

// Each probe looks the local address up again before connecting, so a changed address is picked up
// on the next call.
bool IsPortAlive(int port) { return ConnectsTo(GetLocalAddress(), port); }

bool ProbePort(int port) { return ConnectsTo(GetLocalAddress(), port); }

}  // namespace zelko
