// Listening socket and accept loop.
#include "mailserver/smtp/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <new>

#include "platform/clock.h"
#include "platform/resolver.h"

namespace zelko::mail {
namespace {

void SetOption(int fd, int option) {
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, option, &on, sizeof on);
}

// The peer as ParseIpAddress reads it: an IPv4 client on the IPv6 socket
// (::ffff:a.b.c.d) is that IPv4 address.
IpAddress PeerOf(const sockaddr_storage& peer) {
  char text[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, text, sizeof text);
  else if (peer.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, text, sizeof text);
  return ParseIpAddress(text).value_or(IpAddress{});
}

std::unique_ptr<SmtpConnection> NewConnection(int fd, const sockaddr_storage& peer,
                                              std::shared_ptr<const MailContext> context) {
  UniqueFd socket(fd);
  std::unique_ptr<SmtpConnection> connection(new (std::nothrow) SmtpConnection);
  if (!connection) return nullptr;  // the socket closes here
  connection->context = std::move(context);
  connection->socket = std::move(socket);
  connection->peerAddress = PeerOf(peer);
  connection->peerAddressText = connection->peerAddress.Text();
  return connection;
}

// One socket for both families: IPv6 with IPV6_V6ONLY off, so IPv4 clients
// arrive as ::ffff:a.b.c.d. On a machine without IPv6 (the socket cannot be
// made), an IPv4 socket.
UniqueFd BindAnyAddress(int port, int* error) {
  UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const bool v6 = fd.valid();
  if (!v6) {
    if (errno != EAFNOSUPPORT && errno != EPROTONOSUPPORT) {
      if (error != nullptr) *error = errno;
      return fd;
    }
    fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  }
  if (!fd.valid()) {
    if (error != nullptr) *error = errno;
    return fd;
  }
  SetOption(fd.get(), SO_DEBUG);  // needs CAP_NET_ADMIN; a refusal changes nothing
  SetOption(fd.get(), SO_REUSEADDR);
  SetOption(fd.get(), SO_KEEPALIVE);
  int bound = -1;
  if (v6) {
    int off = 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(static_cast<std::uint16_t>(port));
    bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (bound != 0) {
    if (error != nullptr) *error = errno;
    fd.Reset();
  }
  return fd;
}

}  // namespace

UniqueFd OpenListenSocket(int port, int* error) { return BindAnyAddress(port, error); }

bool StartListening(int fd) { return ::listen(fd, kListenBacklog) == 0; }

int BoundPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

void AcceptLoop(int listenFd, const std::atomic<bool>& stopping, const AcceptTarget& target) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    UniqueFd accepted(::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
    if (stopping) return;
    Pause(*target.context->clock, target.context->limits.pacing.accept);
    if (!accepted.valid()) continue;  // also paces a listener that is out of descriptors
    if (stopping) return;
    // Each reply goes in one send: waiting for the client's acknowledgement
    // to join it with the next (Nagle) only delays it, by 40 ms after a TLS
    // handshake, whose session tickets go in writes of their own.
    int on = 1;
    ::setsockopt(accepted.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (auto connection = NewConnection(accepted.release(), peer, target.context))
      StartConnection(std::move(connection), target.settings, *target.registry);
  }
}

}  // namespace zelko::mail
