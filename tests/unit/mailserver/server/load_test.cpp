// Many clients at once: the pacing waits, a burst of connections, the
// connection limits and parallel sessions all queued.
#include "tests/unit/mailserver/server/mail_server_fixture.h"

namespace zelko::mail::server_test {
namespace {

TEST_F(MailServerTest, WaitsAfterEachAcceptAndBeforeEachCommand) {
  StartServer({}, {}, m_clock);
  auto client = Connect();
  EXPECT_EQ(Say(*client, "HELO c\r\n"), "250 c Hello [127.0.0.1]\r\n");
  EXPECT_EQ(Say(*client, "NOOP\r\n"), reply::kOk);
  EXPECT_EQ(Say(*client, "QUIT\r\n"), reply::kGoodbye);
  EXPECT_TRUE(client->WaitClosed(2000));
  ASSERT_TRUE(m_server->Stop());
  EXPECT_EQ(m_clock.Slept(), Pacing{}.accept + 3 * Pacing{}.command);
}

// Opens `count` connections at once (non-blocking connects, none waited
// for) and counts those greeted with "220 " before `limit`.
int GreetedInBurst(int port, int count, std::chrono::milliseconds limit) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<UniqueFd> sockets;
  for (int i = 0; i < count; ++i) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) break;
    ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);  // EINPROGRESS
    sockets.push_back(std::move(fd));
  }
  std::vector<std::string> received(sockets.size());
  std::vector<bool> done(sockets.size(), false);
  int greeted = 0;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (greeted < count && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> waiting;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < sockets.size(); ++i)
      if (!done[i]) {
        waiting.push_back(pollfd{sockets[i].get(), POLLIN, 0});
        index.push_back(i);
      }
    if (::poll(waiting.data(), waiting.size(), 100) <= 0) continue;
    for (std::size_t k = 0; k < waiting.size(); ++k) {
      if (waiting[k].revents == 0) continue;
      std::size_t i = index[k];
      char buffer[512];
      ssize_t n = ::recv(sockets[i].get(), buffer, sizeof buffer, 0);
      if (n <= 0) {
        if (n < 0 && errno == EAGAIN) continue;
        done[i] = true;  // refused or closed: not greeted
        continue;
      }
      received[i].append(buffer, static_cast<std::size_t>(n));
      if (received[i].find("\r\n") != std::string::npos) {
        done[i] = true;
        if (received[i].starts_with("220 ")) ++greeted;
      }
    }
  }
  return greeted;
}

TEST_F(MailServerTest, BurstOfConnectionsIsGreetedInFull) {
  MailLimits limits;
  limits.maxConnectionsPerClient = 200;  // all from one address
  StartServer({}, limits);
  // One accept each 30 ms: 6 s for all of them, well inside the bound.
  EXPECT_EQ(GreetedInBurst(m_server->port(), 200, 20s), 200);
}

// A blocking client socket bound to `source` (any 127.0.0.0/8 address),
// connected to the server; invalid when the connect fails.
UniqueFd ConnectFrom(const std::string& source, int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<std::uint16_t>(port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd.get(), reinterpret_cast<sockaddr*>(&server), sizeof server) != 0)
    fd.Reset();
  return fd;
}

// The first line the server sends (empty when it closes first).
std::string FirstLine(int fd, int timeoutMs = 10000) {
  std::string line;
  pollfd readable{fd, POLLIN, 0};
  while (line.find("\r\n") == std::string::npos && ::poll(&readable, 1, timeoutMs) > 0) {
    char c;
    if (::recv(fd, &c, 1, 0) != 1) break;
    line += c;
  }
  return line;
}

// True when the server has closed `fd` within `timeoutMs` (nothing more
// arrives but the end).
bool ClosedWithin(int fd, int timeoutMs) {
  pollfd readable{fd, POLLIN, 0};
  char c;
  return ::poll(&readable, 1, timeoutMs) > 0 && ::recv(fd, &c, 1, 0) <= 0;
}

void RaiseDescriptorLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// 600 idle connections, first from one address, then from 600: the 51st
// from one address and the 501st overall hear 421 and are closed; the
// admitted ones still talk, and a place given back admits the next client.
TEST_F(MailServerTest, ConnectionsBeyondTheLimitsHear421) {
  RaiseDescriptorLimit();
  StartServer();
  const int port = m_server->port();
  struct Round {
    const char* name;
    std::function<std::string(int)> source;
    int admitted;
  };
  const Round rounds[] = {
      {"one address", [](int) { return std::string("127.0.0.1"); }, 50},
      {"many addresses",
       [](int i) { return "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250); }, 500},
  };
  for (const Round& round : rounds) {
    std::vector<UniqueFd> admitted;
    int refused = 0;
    for (int i = 0; i < 600; ++i) {
      UniqueFd fd = ConnectFrom(round.source(i), port);
      ASSERT_TRUE(fd.valid()) << round.name << " " << i;
      std::string line = FirstLine(fd.get());
      if (line.starts_with("220 ")) {
        admitted.push_back(std::move(fd));
      } else {
        EXPECT_EQ(line, "421 Too many connections, try again later\r\n") << round.name << " " << i;
        EXPECT_TRUE(ClosedWithin(fd.get(), 2000)) << round.name << " " << i;
        ++refused;
      }
    }
    EXPECT_EQ(admitted.size(), static_cast<std::size_t>(round.admitted)) << round.name;
    EXPECT_EQ(refused, 600 - round.admitted) << round.name;
    ASSERT_FALSE(admitted.empty());
    ASSERT_TRUE(SendAll(admitted.front().get(), "NOOP\r\n"));
    EXPECT_EQ(FirstLine(admitted.front().get()), reply::kOk) << round.name;
    // A place given back admits the next client of that address.
    admitted.pop_back();
    std::string next;
    for (int attempt = 0; attempt < 50 && !next.starts_with("220 "); ++attempt) {
      UniqueFd fd = ConnectFrom(round.source(0), port);
      next = FirstLine(fd.get());
      if (next.starts_with("220 "))
        admitted.push_back(std::move(fd));
      else
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(next.starts_with("220 ")) << round.name << ": " << next;
    admitted.clear();
    EXPECT_TRUE(WaitForNoConnections(10s)) << round.name;
  }
}

// 40 clients at once, five messages each over one connection, routed for
// real into the outbound spool (the sender is not started): every message
// is acknowledged and queued exactly once. (Runs under ThreadSanitizer too.)
TEST_F(MailServerTest, ParallelSessionsAreAllQueued) {
  ServerOptions options;
  options.port = 0;
  options.startFolder = temp().string();
  options.sender = [](StopFlag&, const SenderInput&) {};
  m_server = std::make_unique<MailServer>(std::move(options));
  ASSERT_EQ(m_server->Start(), StartResult::Started);
  ASSERT_EQ(m_server->WaitUntilReady(), StartResult::Started);
  constexpr int kClients = 40;
  constexpr int kMessages = 5;
  std::atomic<int> acknowledged{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      test::TcpClient client("127.0.0.1", m_server->port());
      if (!client.ReadLine().starts_with("220 ")) return;
      client.Send("HELO client" + std::to_string(c) + ".test\r\n");
      client.ReadLine();
      for (int m = 0; m < kMessages; ++m) {
        const std::string id = std::to_string(c) + "-" + std::to_string(m);
        for (const std::string& command :
             {std::string("MAIL FROM:<a@b.test>\r\n"), "RCPT TO:<r" + id + "@d.test>\r\n", std::string("DATA\r\n")}) {
          client.Send(command);
          client.ReadLine();
        }
        client.Send("Subject: " + id + "\r\n\r\nbody " + id + "\r\n.\r\n");
        if (client.ReadLine(30000).starts_with("250 Message received: ")) ++acknowledged;
        client.Send("RSET\r\n");
        client.ReadLine();
      }
      client.Send("QUIT\r\n");
      client.ReadLine();
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(acknowledged.load(), kClients * kMessages);
  std::set<std::string> bodies;
  std::size_t retryFiles = 0;
  for (const auto& entry : std::filesystem::directory_iterator(temp() / "s_spool")) {
    if (!entry.is_regular_file()) continue;
    if (entry.path().extension() == ".try") {
      ++retryFiles;
    } else if (entry.path().extension() != ".log") {
      bodies.insert(test::ReadFile(entry.path()));
    }
  }
  EXPECT_EQ(retryFiles, static_cast<std::size_t>(kClients * kMessages));
  EXPECT_EQ(bodies.size(), static_cast<std::size_t>(kClients * kMessages));  // each once, none torn
  EXPECT_TRUE(WaitForNoConnections());
}

}  // namespace
}  // namespace zelko::mail::server_test
