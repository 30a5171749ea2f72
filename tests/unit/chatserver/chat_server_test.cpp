// The chat server: line cutting, the port variable, and the zelkochat
// program itself relaying between real clients and stopping on a signal.
#include "chatserver/chat_server.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>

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

TEST(ParseBasePort, AcceptsOnlyPortsThatLeaveRoomForThree) {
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
    EXPECT_EQ(ParseBasePort(c.value, &error), c.port) << (c.value ? c.value : "(unset)");
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_EQ(error.empty(), c.port.has_value()) << error;
  }
}

// Three consecutive ports that are free right now.
int FreeBasePort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int base = test::UnusedPort();
    if (base > 65533) continue;
    try {
      TcpListener a("0.0.0.0", base), b("0.0.0.0", base + 1), c("0.0.0.0", base + 2);
      return base;
    } catch (const std::exception&) {
    }
  }
  return -1;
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
    m_base = FreeBasePort();
    ASSERT_GT(m_base, 0);
    ChildOptions options;
    options.environment = {std::string(kPortVariable) + "=" + std::to_string(m_base)};
    options.stderrPath = temp() / "stderr.txt";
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
