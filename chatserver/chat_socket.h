// Owning handle of one socket (or any descriptor) of the chat server, and the
// listener factory. The handle closes its descriptor when it goes away; it
// belongs to whichever thread holds it (the chat server has only one).
#pragma once

#include <string>
#include <utility>

namespace zelko::chat {

class ChatSocket {
public:
  ChatSocket() = default;
  explicit ChatSocket(int fd) : m_fd(fd) {}
  ~ChatSocket() { Reset(); }
  ChatSocket(ChatSocket&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  ChatSocket& operator=(ChatSocket&& other) noexcept {
    if (this != &other) {
      Reset();
      m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
  }
  ChatSocket(const ChatSocket&) = delete;
  ChatSocket& operator=(const ChatSocket&) = delete;

  int fd() const { return m_fd; }
  bool valid() const { return m_fd >= 0; }
  void Reset();

private:
  int m_fd = -1;
};

// A non-blocking TCP listener on every IPv4 address of the machine.
// On failure the socket is invalid and *error says why.
ChatSocket ListenOnAllAddresses(int port, std::string* error);

}  // namespace zelko::chat
