// The chat server: line cutting, the port variable, and the zelkochat
// program itself relaying between real clients, stopping on a signal, and
// keeping its bounds when out of descriptors or flooded.
#include "chatserver/chat_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/tcp.h"
#include "tests/support/temp_dir.h"

namespace zelko::chat {
namespace {

using namespace std::chrono_literals;
using test::ChildOptions;
using test::ChildProcess;
using test::TcpClient;
using test::TcpListener;
using test::WaitFor;

TEST(TakeLines, CutsCompleteLinesAndOverlongPieces) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
    std::string rest;
  };
  const std::string longRun(kMaxLineBytes + 10, 'x');
  const Case cases[] = {
      {"", {}, ""},
      {"partial", {}, "partial"},
      {"one\r\ntwo\n", {"one\r\n", "two\n"}, ""},
      {"one\ntw", {"one\n"}, "tw"},
      {"\n\n", {"\n", "\n"}, ""},
      {longRun, {longRun.substr(0, kMaxLineBytes)}, std::string(10, 'x')},
      {std::string(kMaxLineBytes - 1, 'y') + "\n", {std::string(kMaxLineBytes - 1, 'y') + "\n"}, ""},
  };
  for (const Case& c : cases) {
    std::string pending = c.input;
    EXPECT_EQ(TakeLines(pending), c.lines) << c.input.substr(0, 20);
    EXPECT_EQ(pending, c.rest) << c.input.substr(0, 20);
  }
}

TEST(ParseChatBasePort, AcceptsOnlyPortsThatLeaveRoomForThree) {
  struct Case {
    const char* value;
    std::optional<int> port;
    const char* reason;  // part of the error when refused
  };
  const Case cases[] = {
      {nullptr, kDefaultBasePort, ""},
      {"", kDefaultBasePort, ""},
      {"3000", 3000, ""},
      {"1", 1, ""},
      {"65533", 65533, ""},
      {"65534", std::nullopt, "ports 65534 to 65536, and 65536 is above 65535"},
      {"65535", std::nullopt, "ports 65535 to 65537, and 65537 is above 65535"},
      {"70000", std::nullopt, "\"70000\" is not a port number"},
      {"99999999999999999999", std::nullopt, "is not a port number"},
      {"0", std::nullopt, "is not a port number"},
      {"-5", std::nullopt, "is not a port number"},
      {"12x", std::nullopt, "is not a port number"},
      {"abc", std::nullopt, "\"abc\" is not a port number"},
      {" 3000", std::nullopt, "is not a port number"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(ParseChatBasePort(c.value, &error), c.port) << (c.value ? c.value : "(unset)");
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_EQ(error.empty(), c.port.has_value()) << error;
  }
}

std::unique_ptr<TcpClient> Connect(int port) {
  std::unique_ptr<TcpClient> client;
  WaitFor(
      [&] {
        client = std::make_unique<TcpClient>("127.0.0.1", port);
        return client->connected();
      },
      5s);
  return client;
}

class ChatProgram : public test::TempDirTest {
 protected:
  void Start() {
    m_base = test::UnusedPort(3);
    ASSERT_GT(m_base, 0);
    ChildOptions options;
    options.environment = {std::string(kPortVariable) + "=" + std::to_string(m_base)};
    options.stderrPath = temp() / "stderr.txt";
    // Memory figures without AddressSanitizer's quarantine of freed blocks.
    options.environment.push_back(
        "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
    m_server = std::make_unique<ChildProcess>(std::vector<std::string>{ZELKO_DIST_DIR "/zelkochat"}, options);
  }

  // Makes sure the server has taken both connections: a line of `b` reaches `a`.
  static void Handshake(TcpClient& a, TcpClient& b) {
    ASSERT_TRUE(WaitFor(
        [&] {
          b.Send("ping\r\n");
          return a.ReadLine(100) == "ping\r\n";
        },
        5s));
    while (!a.ReadLine(100).empty()) {
    }
  }

  int m_base = -1;
  std::unique_ptr<ChildProcess> m_server;
};

TEST_F(ChatProgram, RelaysLinesToTheOtherClientsOfThePortOnly) {
  Start();
  auto alice = Connect(m_base);
  auto bob = Connect(m_base);
  auto carol = Connect(m_base + 1);
  ASSERT_TRUE(alice && alice->connected() && bob && bob->connected() && carol && carol->connected());
  Handshake(*alice, *bob);

  ASSERT_TRUE(alice->Send("hello bob\r\nsecond line\r\n"));
  EXPECT_EQ(bob->ReadLine(), "hello bob\r\n");
  EXPECT_EQ(bob->ReadLine(), "second line\r\n");
  EXPECT_EQ(alice->ReadLine(300), "") << "no echo to the sender";
  EXPECT_EQ(carol->ReadLine(300), "") << "another port is another room";

  // A line sent in pieces arrives whole.
  ASSERT_TRUE(bob->Send("split "));
  ASSERT_TRUE(bob->Send("line\r\n"));
  EXPECT_EQ(alice->ReadLine(), "split line\r\n");
}

TEST_F(ChatProgram, ServesAllThreePorts) {
  Start();
  for (int i = 0; i < kPortCount; ++i) {
    auto client = Connect(m_base + i);
    EXPECT_TRUE(client && client->connected()) << "port " << m_base + i;
  }
}

TEST_F(ChatProgram, SigtermAndSigintEndItWithZero) {
  for (int signal : {SIGTERM, SIGINT}) {
    Start();
    auto client = Connect(m_base);
    ASSERT_TRUE(client && client->connected());
    ASSERT_TRUE(m_server->Signal(signal));
    EXPECT_EQ(m_server->Wait(10s), 0) << "signal " << signal;
    EXPECT_TRUE(client->WaitClosed(5000));
    EXPECT_FALSE(TcpClient("127.0.0.1", m_base).connected());
  }
}

long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

std::size_t OpenDescriptors(pid_t pid) {
  std::error_code ec;
  auto entries = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
  return ec ? 0 : static_cast<std::size_t>(std::distance(entries, std::filesystem::directory_iterator()));
}

// User and system CPU time of a process, in clock ticks.
long CpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::vector<std::string> words{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
  return words.size() > 12 ? std::stol(words[11]) + std::stol(words[12]) : -1;
}

// More clients than descriptors: the server waits instead of spinning, and
// takes the waiting clients once others leave.
TEST_F(ChatProgram, OutOfDescriptorsPausesAcceptingWithoutSpinning) {
  m_base = test::UnusedPort(3);
  ASSERT_GT(m_base, 0);
  ChildOptions options;
  options.environment = {std::string(kPortVariable) + "=" + std::to_string(m_base)};
  options.stderrPath = temp() / "stderr.txt";
  m_server = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/prlimit", "--nofile=48", ZELKO_DIST_DIR "/zelkochat"}, options);
  auto first = Connect(m_base);
  ASSERT_TRUE(first && first->connected());
  std::vector<std::unique_ptr<TcpClient>> clients;
  for (int i = 0; i < 80; ++i) clients.push_back(std::make_unique<TcpClient>("127.0.0.1", m_base));
  std::this_thread::sleep_for(500ms);
  long before = CpuTicks(m_server->pid());
  std::this_thread::sleep_for(2s);
  long used = CpuTicks(m_server->pid()) - before;
  EXPECT_LT(used, 20) << "ticks of CPU in 2 s while out of descriptors";
  for (int i = 0; i < 60; ++i) clients[static_cast<std::size_t>(i)]->Close();
  Handshake(*clients[78], *clients[79]);  // both waited in the accept queue
}

// 200 clients that never read and one that floods: the unsent bytes of all
// of them stay under the cap, the slowest readers are dropped, and the
// server goes on relaying.
TEST_F(ChatProgram, QueuedBytesOfAllClientsAreCapped) {
  Start();
  auto flooder = Connect(m_base);
  auto reader = Connect(m_base);
  ASSERT_TRUE(flooder && flooder->connected() && reader && reader->connected());
  std::vector<std::unique_ptr<TcpClient>> sleepers;
  for (int i = 0; i < 200; ++i) {
    sleepers.push_back(std::make_unique<TcpClient>("127.0.0.1", m_base));
    int small = 4096;  // so the kernel holds little for them and the server queues the rest
    ::setsockopt(sleepers.back()->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  Handshake(*reader, *flooder);
  std::size_t openBefore = OpenDescriptors(m_server->pid());
  long before = ResidentKiB(m_server->pid());
  // The reader reads all along; the flooder waits for it after every 256 KiB,
  // so only the sleepers fall behind.
  std::atomic<int> marksSeen{0};
  std::atomic<bool> done{false};
  std::thread drain([&] {
    std::string tail;
    while (!done) {
      tail += reader->ReadUntilClosed(50);
      for (std::size_t at; (at = tail.find("mark\n")) != std::string::npos; tail.erase(0, at + 5)) ++marksSeen;
      tail.erase(0, tail.size() > 8 ? tail.size() - 8 : 0);
    }
  });
  std::string line(4095, 'f');
  line += '\n';
  for (int burst = 1; burst <= 32; ++burst) {
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(flooder->Send(line));
    ASSERT_TRUE(flooder->Send("mark\n"));
    ASSERT_TRUE(WaitFor([&] { return marksSeen.load() >= burst; }, 10s)) << "the reader was dropped";
  }
  std::this_thread::sleep_for(500ms);
  long after = ResidentKiB(m_server->pid());
  // The cap counts the queues' buffers; the allocator's own overhead (more
  // so under AddressSanitizer) comes on top. Without the cap the queues alone
  // would take up to 200 MiB.
  EXPECT_LT(after - before, static_cast<long>(kMaxQueuedBytes / 1024) + 40 * 1024)
      << "from " << before << " KiB to " << after << " KiB";
  // A dropped sleeper cannot see the end of its connection before it reads
  // what is already on its way, but the server has let its descriptor go.
  EXPECT_LT(OpenDescriptors(m_server->pid()), openBefore) << "no slow reader was dropped";
  done = true;
  drain.join();
}

TEST_F(ChatProgram, PortAlreadyTakenEndsItWithOne) {
  TcpListener holder("0.0.0.0");
  ChildOptions options;
  options.environment = {std::string(kPortVariable) + "=" + std::to_string(holder.port() - 1)};
  options.stderrPath = temp() / "stderr.txt";
  ChildProcess server({ZELKO_DIST_DIR "/zelkochat"}, options);
  EXPECT_EQ(server.Wait(10s), 1);
  EXPECT_NE(test::ReadFile(temp() / "stderr.txt").find("zelkochat: Cannot serve on port"), std::string::npos);
}

TEST_F(ChatProgram, BadPortVariableEndsItWithOneAndSaysWhy) {
  for (const char* value : {"none", "65534", "65536"}) {
    ChildOptions options;
    options.environment = {std::string(kPortVariable) + "=" + value};
    test::ProgramResult result = test::RunProgram({ZELKO_DIST_DIR "/zelkochat"}, options, 10s);
    EXPECT_EQ(result.exitCode, 1) << value;
    EXPECT_EQ(result.err.rfind(std::string("zelkochat: ") + kPortVariable + "=\"" + value + "\"", 0), 0u) << result.err;
  }
}

}  // namespace
}  // namespace zelko::chat
