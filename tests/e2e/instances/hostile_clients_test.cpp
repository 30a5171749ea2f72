// An instance's web server under hostile clients, each case with the bound it
// must keep: heads too large or with too many lines get 431 and cost bounded
// memory; slow and idle clients neither starve a normal request nor keep
// their connection past the head time-out; nothing outside www is served;
// a path with a NUL or control byte is refused; many ranges never give an
// answer larger than the file.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/e2e/instances/running_instance.h"

namespace zelko::test {
namespace {

// The worker's resident memory in KiB.
long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

std::string Request(int port, const std::string& text) {
  TcpClient client("127.0.1.1", port);
  client.Send(text);
  return client.ReadUntilClosed(5000);
}

std::string Get(int port, const std::string& path, const std::string& headers = {}) {
  return Request(port, "GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + headers + "\r\n");
}

std::string StatusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

class HostileClients : public RunningInstance {
 protected:
  void SetUp() override {
    RunningInstance::SetUp();
    // Memory figures without AddressSanitizer's quarantine of freed blocks.
    Start({"ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:quarantine_size_mb=0:thread_local_quarantine_size_kb=0"});
  }
  pid_t Worker() const { return m_children.at(0); }
};

TEST_F(HostileClients, HeadsTooLargeOrTooLongGet431) {
  std::string line(1000, 'v');
  std::string many;
  for (int i = 0; i < 101; ++i) many += "X-Line-" + std::to_string(i) + ": 1\r\n";
  const std::pair<const char*, std::string> cases[] = {
      {"101 header lines", many},
      {"one header of 70 KiB", "X-Big: " + std::string(70 * 1024, 'b') + "\r\n"},
      {"70 lines of 1 KB",
       [&] {
         std::string text;
         for (int i = 0; i < 70; ++i) text += "X-" + std::to_string(i) + ": " + line + "\r\n";
         return text;
       }()},
  };
  for (const auto& [what, headers] : cases) {
    std::string reply = Get(m_port, "/", headers);
    EXPECT_EQ(StatusLine(reply), "HTTP/1.1 431 Request Header Fields Too Large") << what;
  }
  std::string fine;
  for (int i = 0; i < 98; ++i) fine += "X-" + std::to_string(i) + ": " + std::string(100, 'f') + "\r\n";
  EXPECT_EQ(StatusLine(Get(m_port, "/", fine)), "HTTP/1.1 200 OK")
      << "100 lines (Host and Connection among them) of 10 KiB are within the bounds";
}

// One connection with 300,000 header lines of 1 KB, four at once, again and
// again: the server stops reading long before the end, and its memory neither
// grows with what is sent nor with the number of attacks.
TEST_F(HostileClients, HeaderFloodsCostBoundedMemory) {
  long before = ResidentKiB(Worker());
  ASSERT_GT(before, 0);
  std::vector<long> afterRounds;
  for (int round = 0; round < 5; ++round) {
    std::atomic<long long> sentTotal{0};
    std::vector<std::thread> floods;
    for (int c = 0; c < 4; ++c) {
      floods.emplace_back([&] {
        TcpClient client("127.0.1.1", m_port);
        std::string line = "X-Flood: " + std::string(1000, 'f') + "\r\n";
        client.Send("GET / HTTP/1.1\r\nHost: t\r\n");
        long long sent = 0;
        for (int i = 0; i < 300000 && client.Send(line); ++i) sent += static_cast<long long>(line.size());
        sentTotal += sent;
      });
    }
    for (std::thread& t : floods) t.join();
    EXPECT_LT(sentTotal.load(), 4LL * 32 * 1024 * 1024) << "the server kept reading";
    afterRounds.push_back(ResidentKiB(Worker()));
  }
  EXPECT_LT(afterRounds.front() - before, 32 * 1024) << "from " << before << " KiB to " << afterRounds.front();
  EXPECT_LT(afterRounds.back() - afterRounds.front(), 8 * 1024)
      << "grew from round to round to " << afterRounds.back() << " KiB";
  EXPECT_EQ(StatusLine(Get(m_port, "/")), "HTTP/1.1 200 OK");
}

// 500 idle connections and 50 that send one header line every 2 s: a normal
// GET from elsewhere is answered within a second, and the server closes the
// idle and slow connections once the head time-out has passed.
TEST_F(HostileClients, SlowAndIdleClientsDoNotStarveOthersAndAreCutOff) {
  std::vector<std::unique_ptr<TcpClient>> idle, slow;
  for (int i = 0; i < 500; ++i) idle.push_back(std::make_unique<TcpClient>("127.0.0.1", m_port));
  for (int i = 0; i < 50; ++i) {
    slow.push_back(std::make_unique<TcpClient>("127.0.0.1", m_port));
    slow.back()->Send("GET / HTTP/1.1\r\n");
  }
  auto opened = std::chrono::steady_clock::now();
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (int round = 0; !stop; ++round) {
      for (auto& client : slow) client->Send("X-Slow-" + std::to_string(round) + ": 1\r\n");
      for (int i = 0; i < 20 && !stop; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(2500ms);
  auto asked = std::chrono::steady_clock::now();
  std::string reply = Get(m_port, "/");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  EXPECT_EQ(StatusLine(reply), "HTTP/1.1 200 OK");

  auto closedByServer = [&](std::vector<std::unique_ptr<TcpClient>>& clients) {
    int closed = 0;
    for (auto& client : clients) closed += client->WaitClosed(0) ? 1 : 0;
    return closed == static_cast<int>(clients.size());
  };
  EXPECT_TRUE(WaitFor([&] { return closedByServer(slow) && closedByServer(idle); }, 14s));
  EXPECT_LT(std::chrono::steady_clock::now() - opened, 13s);
  EXPECT_GE(std::chrono::steady_clock::now() - opened, 9s) << "cut before the head time-out";
  stop = true;
  trickle.join();
}

TEST_F(HostileClients, NothingOutsideWwwIsServed) {
  fs::create_directory_symlink("/etc", m_folder / "www" / "etc");
  fs::create_directory_symlink("../data", m_folder / "www" / "d");
  fs::create_symlink("index.html", m_folder / "www" / "home.html");
  const std::pair<std::string, std::string> cases[] = {
      {"/etc/passwd", "HTTP/1.1 404 Not Found"},
      {"/d/system/user.db", "HTTP/1.1 404 Not Found"},
      {"/../data/system/user.db", "HTTP/1.1 404 Not Found"},
      {"/%2e%2e/data/system/user.db", "HTTP/1.1 404 Not Found"},
      {"/index.html%00.txt", "HTTP/1.1 400 Bad Request"},
      {"/index.html%0a", "HTTP/1.1 400 Bad Request"},
      {"/home.html", "HTTP/1.1 200 OK"},
      {"/index.html", "HTTP/1.1 200 OK"},
  };
  for (const auto& [path, status] : cases) EXPECT_EQ(StatusLine(Get(m_port, path)), status) << path;
}

TEST_F(HostileClients, ManyRangesNeverGiveMoreThanTheFile) {
  WriteFile(m_folder / "www" / "page.html", std::string(584, 'p'));
  std::string ranges = "Range: bytes=0-1";
  for (int i = 1; i < 1000; ++i) ranges += ",0-1";
  std::string reply = Get(m_port, "/page.html", ranges + "\r\n");
  EXPECT_EQ(StatusLine(reply), "HTTP/1.1 200 OK");  // more ranges than looked at: the file once
  EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), std::string(584, 'p'));
  reply = Get(m_port, "/page.html", "Range: bytes=0-1,0-1,1-3\r\n");
  EXPECT_EQ(StatusLine(reply), "HTTP/1.1 206 Partial Content");
  EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), "pppp");
  std::string apart = "Range: bytes=0-1";
  for (int i = 1; i < 1000; ++i) apart += "," + std::to_string(i % 290 * 2) + "-" + std::to_string(i % 290 * 2);
  reply = Get(m_port, "/page.html", apart + "\r\n");
  EXPECT_LT(reply.size(), 584u + 1024u);
}

}  // namespace
}  // namespace zelko::test
