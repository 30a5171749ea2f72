/*
 * Gives tests plain blocking IPv4 sockets and ports that no other process holds. TcpListener binds
 * and listens in its constructor, throwing on failure, then reads back the real port. UnusedPort
 * starts at a random offset in the span from CandidatePorts and wraps around, taking a lock file
 * per port with Reserve before testing the port with Binds. TcpClient connects in its constructor
 * and closes itself on failure, so connected() tells the outcome; bytes that arrive after a line
 * ReadLine returns wait in m_pending, where ReadUntilClosed and later ReadLine calls pick them up.
 */
#include "tests/support/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

namespace zelko::test {

TcpListener::TcpListener(const std::string& address, int port) {
  m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = ::inet_addr(address.c_str());
  // The system's longest queue, as a real exchanger has: a sender that
  // starts many attempts at once must not see its connects dropped.
  if (::bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(m_fd, SOMAXCONN) != 0)
    throw std::runtime_error("cannot listen on " + address);
  // Reading the bound address back turns a requested port 0 into the ephemeral port the kernel
  // assigned, which port() then reports.
  socklen_t len = sizeof sa;
  ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &len);
  m_port = ntohs(sa.sin_port);
}

TcpListener::~TcpListener() {
  if (m_fd >= 0) ::close(m_fd);
}

namespace {

// Candidates lie below the automatic range when at least 1000 ports fit between 10000 and its
// start, and above it otherwise: the range 32768 60999 gives [10000, 32768), and 10500 60999 gives
// [61000, 65536).
std::pair<int, int> CandidatePorts() {  // [first, last)
  int low = 32768, high = 60999;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 32768, high = 60999;
    std::fclose(f);
  }
  if (low - 10000 >= 1000) return {10000, low};
  return {high + 1, 65536};
}

// Takes the lock file of `port` for the rest of this process.
bool Reserve(int port) {
  static std::mutex mutex;
  static std::vector<int> held;  // never closed: the lock lasts as long as we do
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("zelko-test-ports-" + std::to_string(::getuid()));
  std::error_code ignored;
  std::filesystem::create_directory(folder, ignored);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ignored);
  const int fd = ::open((folder / std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // Non-blocking, so a port locked by another test process is refused at once rather than waited
  // for.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  std::lock_guard lock(mutex);
  held.push_back(fd);
  return true;
}

// Without SO_REUSEADDR, unlike TcpListener: a port that still has connections
// in TIME_WAIT is passed over too.
bool Binds(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return bound;
}

}  // namespace

int UnusedPort(int count) {
  const auto [first, last] = CandidatePorts();
  // Subtracting count keeps each block inside the candidates: with [10000, 32768) and count 3,
  // span is 22765, and the highest base, 32764, ends at 32766.
  const int span = last - first - count;
  std::random_device random;
  const int start = static_cast<int>(random() % static_cast<unsigned>(span));
  for (int i = 0; i < span; ++i) {
    const int base = first + (start + i) % span;
    bool taken = true;
    // Reserve runs before Binds, and the loop stops at the first port that fails either one, so a
    // port locked elsewhere is never test-bound.
    for (int port = base; port < base + count && taken; ++port) taken = Reserve(port) && Binds(port);
    if (taken) return base;
  }
  throw std::runtime_error("no free port left");
}

TcpClient::TcpClient(const std::string& address, int port) {
  m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = ::inet_addr(address.c_str());
  if (::connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) Close();
}

TcpClient::~TcpClient() { Close(); }

void TcpClient::Close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

bool TcpClient::Send(const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of a SIGPIPE in the
    // test process; short sends loop until all bytes are out.
    ssize_t n = ::send(m_fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string TcpClient::ReadLine(int timeoutMs) {
  for (;;) {
    // A complete line comes back with its CR LF, and the bytes after it stay pending: "a" CR LF
    // "b" returns "a" CR LF and keeps "b".
    if (auto end = m_pending.find("\r\n"); end != std::string::npos) {
      std::string line = m_pending.substr(0, end + 2);
      m_pending.erase(0, end + 2);
      return line;
    }
    pollfd p{m_fd, POLLIN, 0};
    // The timeout restarts with each wait, so a peer that keeps trickling bytes keeps the call
    // going past timeoutMs.
    if (::poll(&p, 1, timeoutMs) <= 0) break;
    char buffer[4096];
    ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    m_pending.append(buffer, static_cast<size_t>(n));
  }
  std::string rest;
  rest.swap(m_pending);
  return rest;
}

std::string TcpClient::ReadUntilClosed(int timeoutMs) {
  std::string all;
  all.swap(m_pending);
  for (;;) {
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) break;
    char buffer[16384];
    ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    all.append(buffer, static_cast<size_t>(n));
  }
  return all;
}

bool TcpClient::WaitClosed(int timeoutMs) {
  pollfd p{m_fd, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return false;
  char c;
  // MSG_PEEK leaves a waiting byte for later reads; data pending counts as open, while end of
  // stream or an error counts as closed.
  return ::recv(m_fd, &c, 1, MSG_PEEK) <= 0;
}

}  // namespace zelko::test
