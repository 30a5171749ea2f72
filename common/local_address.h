// This machine's own IPv4 address and the port probe that both programs use
// to decide whether something runs: a TCP connection to the machine's own
// address (not the loopback address) on the port is accepted.
//
// No state is kept; every call looks the address up anew. Failures are
// values: no address is 0, a probe that cannot connect is false.
#pragma once

#include <cstdint>

namespace zelko {

// Remote address whose UDP "connect" picks the outgoing interface when the
// host name does not resolve. A documentation address: nothing is sent.
inline constexpr const char* kRouteProbeAddress = "198.51.100.1";
inline constexpr std::uint16_t kRouteProbePort = 7;

// The host name's first IPv4 address, else the local address of a UDP
// socket connected towards kRouteProbeAddress; network byte order; 0 if none.
std::uint32_t GetLocalAddress();

// True when a TCP connection to GetLocalAddress() on the port is accepted.
bool IsPortAlive(int port);

// As IsPortAlive; the form the mail server uses at start-up (socket start-up
// and clean-up have no equivalent here).
bool ProbePort(int port);

}  // namespace zelko
