// Connect, send and receive with limits; see client_socket.h.
#include "mailserver/delivery/client_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace zelko::mail {

ClientSocket::ClientSocket() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
  // Every command and the data's end go out at once: held back until the
  // exchanger acknowledges the piece before (Nagle), the end of the data
  // waits for its delayed acknowledgement, 40 ms a message.
  int on = 1;
  if (valid()) ::setsockopt(m_fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Polls until the descriptor is ready, Abort is seen, the limit passes or poll fails. An
// interrupted poll (EINTR) starts again with the whole limit, not what was left of it. Readiness
// that includes an error or hang-up still returns true; the caller learns of it from its next
// send, receive or SO_ERROR.
bool ClientSocket::WaitFor(short events, std::chrono::milliseconds limit) {
  pollfd entry{m_fd.get(), events, 0};
  for (;;) {
    if (m_aborted.load()) return false;
    int ready = ::poll(&entry, 1, static_cast<int>(limit.count()));
    if (ready > 0) return !m_aborted.load();
    if (ready == 0 || errno != EINTR) return false;
  }
}

// The socket is non-blocking, so connect usually reports EINPROGRESS and its result comes later,
// once the socket becomes writable.
bool ClientSocket::Connect(in_addr_t address, std::uint16_t port, std::chrono::milliseconds limit) {
  if (!valid() || m_aborted.load()) return false;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr.s_addr = address;
  if (::connect(m_fd.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) return true;
  if (errno != EINPROGRESS) return false;
  if (!WaitFor(POLLOUT, limit)) return false;
  int error = 0;
  socklen_t size = sizeof error;
  // Being writable only means the connect has ended. SO_ERROR says whether it ended connected or
  // refused.
  return ::getsockopt(m_fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

bool ClientSocket::StartTls(const SharedSslContext& context, std::string_view serverName,
                            std::chrono::milliseconds limit, const SharedSslSession& resume, std::string* failure) {
  if (m_aborted.load()) return false;
  m_tls = TlsSession::Connect(context, m_fd.get(), serverName, limit, resume, failure);
  return m_tls != nullptr && !m_aborted.load();
}

bool ClientSocket::Send(std::string_view bytes) {
  // Over TLS the send waits up to the read timeout, the same limit the clear-text path below uses
  // while the send buffer is full.
  if (m_tls) return m_tls->SendAll(bytes, ClientTimeouts{}.read) && !m_aborted.load();
  while (!bytes.empty()) {
    ssize_t sent = ::send(m_fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    // A full send buffer waits for room. A send that returns 0, or any other error, ends the send
    // as failed.
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitFor(POLLOUT, ClientTimeouts{}.read)) continue;
    return false;
  }
  return !m_aborted.load();
}

std::string ClientSocket::Receive(std::size_t maxBytes, std::chrono::milliseconds limit) {
  // One buffer of maxBytes, filled by a single receive and cut down to what arrived. A peer that
  // closed (0 bytes), an error or the limit all give an empty string.
  std::string reply(maxBytes, '\0');
  if (m_tls) {
    ssize_t got = m_aborted.load() ? -1 : m_tls->ReceiveWithin(reply.data(), reply.size(), limit);
    reply.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return reply;
  }
  for (;;) {
    if (!WaitFor(POLLIN, limit)) return {};
    ssize_t got = ::recv(m_fd.get(), reply.data(), reply.size(), 0);
    if (got > 0) {
      reply.resize(static_cast<std::size_t>(got));
      return reply;
    }
    // Readiness without data (EAGAIN) goes back to waiting rather than failing.
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return {};
  }
}

// The flag is set first, so that a wait woken by the shutdown sees it and returns false. The
// shutdown runs under the mutex, so Close cannot release the descriptor between the valid check
// and the call.
void ClientSocket::Abort() {
  m_aborted.store(true);
  std::lock_guard lock(m_closeMutex);
  if (m_fd.valid()) ::shutdown(m_fd.get(), SHUT_RDWR);
}

void ClientSocket::Close() {
  if (m_tls) m_tls->Close();
  std::lock_guard lock(m_closeMutex);
  m_fd.Reset();
}

}  // namespace zelko::mail
