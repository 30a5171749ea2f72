// Socket helpers of the chat server: closing and listening.
#include "chatserver/chat_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zelko::chat {

// Every failure path returns a default UniqueFd, which the caller tests with valid(). A socket
// opened before a failed bind or listen is closed as `sock` leaves scope.
UniqueFd ListenOnAllAddresses(int port, std::string* error) {
  UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock.valid()) {
    *error = std::string("socket: ") + std::strerror(errno);
    return {};
  }
  // SO_REUSEADDR lets a restarted server bind the port again while connections from its previous
  // run still linger.
  int one = 1;
  ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  // The || never calls listen after a failed bind, so errno in the message belongs to whichever
  // call failed.
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(sock.get(), SOMAXCONN) != 0) {
    *error = "port " + std::to_string(port) + ": " + std::strerror(errno);
    return {};
  }
  return sock;
}

}  // namespace zelko::chat
