// Small blocking TCP helpers for tests: a listener on a chosen address with
// an ephemeral port, and a client that sends and receives text.
#pragma once

#include <cstdint>
#include <string>

namespace zelko::test {

// A listening TCP socket bound to `address` ("0.0.0.0", "127.0.0.1", ...).
class TcpListener {
 public:
  explicit TcpListener(const std::string& address, int port = 0);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  int port() const { return m_port; }
  int fd() const { return m_fd; }

 private:
  int m_fd = -1;
  int m_port = 0;
};

// The first of `count` consecutive ports on which nothing listens right now,
// reserved for the rest of this process: a port picked now and bound later
// by a child must not be handed out in between. The ports come from outside
// the system's automatic range, so no client's connection and no bind(0)
// takes them, and a lock file per port keeps the test processes that run
// side by side apart (tests/e2e/zelko_e2e.py takes the same locks).
int UnusedPort(int count = 1);

class TcpClient {
 public:
  TcpClient(const std::string& address, int port);
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;
  bool connected() const { return m_fd >= 0; }
  int fd() const { return m_fd; }
  bool Send(const std::string& data);
  // Reads until a line ending in CR LF is complete (or the peer closes or
  // `timeoutMs` passes); returns what arrived.
  std::string ReadLine(int timeoutMs = 5000);
  // Everything that arrives until the peer closes or nothing more comes
  // within `timeoutMs` (a reset ends it too).
  std::string ReadUntilClosed(int timeoutMs = 5000);
  // True when the peer has closed the connection within `timeoutMs`.
  bool WaitClosed(int timeoutMs);
  void Close();

 private:
  int m_fd = -1;
  std::string m_pending;
};

}  // namespace zelko::test
