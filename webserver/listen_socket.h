// The instance's listening socket, opened by the main process on every IPv4
// address and shared with the worker processes it forks. Owns the descriptor.
#pragma once

#include <string>
#include <utility>

namespace zelko::web {

class ListenSocket {
public:
  ListenSocket() = default;
  explicit ListenSocket(int fd) : m_fd(fd) {}
  ~ListenSocket() { Close(); }
  ListenSocket(ListenSocket&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  ListenSocket& operator=(ListenSocket&& other) noexcept {
    if (this != &other) {
      Close();
      m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
  }
  ListenSocket(const ListenSocket&) = delete;
  ListenSocket& operator=(const ListenSocket&) = delete;

  int fd() const { return m_fd; }
  bool valid() const { return m_fd >= 0; }
  void Close();

  // Binds and listens on 0.0.0.0:port; invalid with *error on failure.
  static ListenSocket OnAllAddresses(int port, std::string* error);

private:
  int m_fd = -1;
};

}  // namespace zelko::web
