// Whole sends and bounded receives on a connected socket.
#include "mailserver/smtp/socket_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "mailserver/smtp/smtp_connection.h"

namespace zelko::mail {

// send may take only part of the bytes, so the rest goes out on the next pass: 10 bytes with 4
// sent leave 6. MSG_NOSIGNAL turns a closed peer into an EPIPE failure instead of a SIGPIPE. A
// send of zero bytes counts as failure, so the loop cannot spin.
bool SendAll(int socket, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

ssize_t ReceiveWithin(int socket, char* buffer, std::size_t size, std::chrono::milliseconds limit) {
  // The deadline is fixed once, so a poll cut short by a signal resumes with only the time left,
  // never a fresh limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    pollfd readable{socket, POLLIN, 0};
    // poll takes an int count of milliseconds, hence the clamp; a poll that times out returns 0,
    // loops back and fails on the check above.
    int ready = ::poll(&readable, 1, static_cast<int>(std::min<long long>(left.count(), INT32_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return -1;
    if (ready > 0) return ::recv(socket, buffer, size, 0);
  }
}

bool SendToClient(SmtpConnection& connection, std::string_view bytes) {
  if (connection.tls) return connection.tls->SendAll(bytes, connection.context->limits.idleLimit);
  return SendAll(connection.socket.get(), bytes);
}

ssize_t ReceiveFromClient(SmtpConnection& connection, char* buffer, std::size_t size, std::chrono::milliseconds limit) {
  if (connection.tls) return connection.tls->ReceiveWithin(buffer, size, limit);
  return ReceiveWithin(connection.socket.get(), buffer, size, limit);
}

}  // namespace zelko::mail
