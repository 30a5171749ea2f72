// Opening a listening socket; see listen_socket.h.
#include "platform/listen_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace zelko {
namespace {

UniqueFd Fail(std::string* error, const std::string& what) {
  // Reads errno, so it has to run right after the failing system call.
  if (error != nullptr) *error = what + ": " + std::strerror(errno);
  return {};
}

}  // namespace

UniqueFd ListenOnAllAddresses(int port, SocketMode mode, std::string* error) {
  // SOCK_CLOEXEC is set by socket itself, leaving no moment in which a concurrent fork and exec
  // could inherit the descriptor.
  int type = SOCK_STREAM | SOCK_CLOEXEC | (mode == SocketMode::NonBlocking ? SOCK_NONBLOCK : 0);
  UniqueFd sock(::socket(AF_INET, type, 0));
  // Every early return drops `sock`, whose destructor closes the descriptor made so far.
  if (!sock.valid()) return Fail(error, "Cannot open a socket");
  int one = 1;
  if (::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return Fail(error, "Cannot set up a socket for port " + std::to_string(port));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  // htons puts the port in network byte order, as bind expects.
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return Fail(error, "Cannot serve on port " + std::to_string(port));
  if (::listen(sock.get(), SOMAXCONN) != 0) return Fail(error, "Cannot listen on port " + std::to_string(port));
  return sock;
}

}  // namespace zelko
