// Poll loop of the chat server. Sockets are non-blocking; what a client
// cannot take at once waits in its output buffer until poll says it can.
#include "chatserver/chat_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace zelko::chat {

std::vector<std::string> TakeLines(std::string& pending) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t lf = pending.find('\n', start);
    std::size_t stop = lf == std::string::npos ? pending.size() : lf + 1;
    if (stop - start > kMaxLineBytes)
      stop = start + kMaxLineBytes;
    else if (lf == std::string::npos)
      break;
    lines.push_back(pending.substr(start, stop - start));
    start = stop;
  }
  pending.erase(0, start);
  return lines;
}

bool ChatServer::Listen(int basePort, std::string* error) {
  m_listeners.clear();
  for (int i = 0; i < kPortCount; ++i) {
    UniqueFd listener = ListenOnAllAddresses(basePort + i, SocketMode::NonBlocking, error);
    if (!listener.valid()) {
      m_listeners.clear();
      return false;
    }
    m_listeners.push_back(std::move(listener));
  }
  return true;
}

bool ChatServer::Run(int stopFd) {
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back({stopFd, POLLIN, 0});
    short listen = m_acceptPaused ? 0 : POLLIN;
    for (const UniqueFd& listener : m_listeners) fds.push_back({listener.get(), listen, 0});
    for (const Client& client : m_clients) {
      short events = POLLIN;
      if (!client.output.empty()) events |= POLLOUT;
      fds.push_back({client.socket.get(), events, 0});
    }
    int ready = ::poll(fds.data(), fds.size(), m_acceptPaused ? kAcceptRetryMs : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (ready == 0) m_acceptPaused = false;  // try again: descriptors may have been freed
    if (fds[0].revents != 0) return true;
    // Clients first: accepting may grow m_clients, which the indices below mirror.
    std::size_t firstClient = 1 + m_listeners.size();
    std::size_t known = m_clients.size();
    for (std::size_t i = 0; i < known; ++i) {
      short revents = fds[firstClient + i].revents;
      if (revents & (POLLIN | POLLHUP | POLLERR)) ReadFrom(m_clients[i]);
      if ((revents & POLLOUT) && !m_clients[i].dropped) Flush(m_clients[i]);
    }
    for (std::size_t room = 0; room < m_listeners.size(); ++room)
      if (fds[1 + room].revents & POLLIN) AcceptClients(static_cast<int>(room));
    RemoveDropped();
  }
}

void ChatServer::AcceptClients(int room) {
  for (;;) {
    int fd =
        ::accept4(m_listeners[static_cast<std::size_t>(room)].get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors or memory: the connection stays queued, and the
      // listeners would report it at once again; wait for a client to leave.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) m_acceptPaused = true;
      return;  // EAGAIN, or a connection that went away before we took it
    }
    // A small kernel send buffer: what a slow reader has not taken waits in
    // the counted queue below, not unseen in the kernel.
    int sendBuffer = static_cast<int>(kSocketSendBuffer);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    Client client;
    client.socket = UniqueFd(fd);
    client.room = room;
    m_clients.push_back(std::move(client));
  }
}

void ChatServer::ReadFrom(Client& client) {
  char buffer[4096];
  ssize_t n = ::recv(client.socket.get(), buffer, sizeof buffer, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    // The peer has gone: its last words go out even without a line feed.
    if (!client.input.empty()) Relay(client, client.input);
    Drop(client);
    return;
  }
  client.input.append(buffer, static_cast<std::size_t>(n));
  for (const std::string& line : TakeLines(client.input)) Relay(client, line);
}

void ChatServer::Relay(const Client& from, const std::string& line) {
  for (Client& other : m_clients) {
    if (&other == &from || other.room != from.room || other.dropped) continue;
    if (other.output.empty()) other.behindSince = std::chrono::steady_clock::now();
    other.output += line;
    Account(other);
    if (other.output.size() > kMaxPendingBytes)
      Drop(other);
    else
      Flush(other);
    if (m_queuedBytes > m_maxQueuedBytes) DropSlowestReaders();
  }
}

void ChatServer::Drop(Client& client) {
  if (client.dropped) return;
  client.dropped = true;
  client.output.clear();
  client.output.shrink_to_fit();
  Account(client);
}

// The queue is counted by what it holds in memory (the buffer's capacity),
// so the cap bounds the memory and not only the bytes.
void ChatServer::Account(Client& client) {
  m_queuedBytes = m_queuedBytes - client.accounted + client.output.capacity();
  client.accounted = client.output.capacity();
}

// Drops the slowest readers, those whose unsent bytes have waited longest
// (a reader that merely lags a moment has just been empty), until the total
// is back to three quarters of the cap, so the next lines do not drop one
// client each.
void ChatServer::DropSlowestReaders() {
  std::vector<Client*> byBacklog;
  for (Client& client : m_clients)
    if (!client.dropped && !client.output.empty()) byBacklog.push_back(&client);
  std::sort(byBacklog.begin(), byBacklog.end(),
            [](const Client* a, const Client* b) { return a->behindSince < b->behindSince; });
  for (Client* client : byBacklog) {
    if (m_queuedBytes <= m_maxQueuedBytes / 4 * 3) break;
    Drop(*client);
  }
}

void ChatServer::Flush(Client& client) {
  while (!client.output.empty()) {
    ssize_t n = ::send(client.socket.get(), client.output.data(), client.output.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      Drop(client);
      return;
    }
    client.output.erase(0, static_cast<std::size_t>(n));
    if (client.output.empty()) {
      client.output.shrink_to_fit();
      Account(client);
    }
  }
}

void ChatServer::RemoveDropped() {
  std::size_t removed = std::erase_if(m_clients, [](const Client& client) { return client.dropped; });
  if (removed > 0) m_acceptPaused = false;  // their descriptors are free again
}

}  // namespace zelko::chat
