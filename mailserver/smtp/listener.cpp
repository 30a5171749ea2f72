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

std::unique_ptr<SmtpConnection> NewConnection(int fd, const sockaddr_in& peer,
                                              std::shared_ptr<const MailContext> context) {
  UniqueFd socket(fd);
  std::unique_ptr<SmtpConnection> connection(new (std::nothrow) SmtpConnection);
  if (!connection) return nullptr;  // the socket closes here
  connection->context = std::move(context);
  connection->socket = std::move(socket);
  connection->peerAddress = peer;
  connection->peerAddressText = FormatIPv4(peer.sin_addr.s_addr);
  return connection;
}

}  // namespace

UniqueFd OpenListenSocket(int port, int* error) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    if (error != nullptr) *error = errno;
    return fd;
  }
  SetOption(fd.get(), SO_DEBUG);  // needs CAP_NET_ADMIN; a refusal changes nothing
  SetOption(fd.get(), SO_REUSEADDR);
  SetOption(fd.get(), SO_KEEPALIVE);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (error != nullptr) *error = errno;
    fd.Reset();
  }
  return fd;
}

bool StartListening(int fd) { return ::listen(fd, kListenBacklog) == 0; }

int BoundPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

void AcceptLoop(int listenFd, const std::atomic<bool>& stopping, const AcceptTarget& target) {
  for (;;) {
    sockaddr_in peer{};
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
