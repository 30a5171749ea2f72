// The fixture of the server's tests: a server in this process on an
// ephemeral port, with real sockets and files, a routing hook that records
// what it was handed, and a client's few steps.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "mailserver/queue/mail_log.h"
#include "mailserver/server/mail_server.h"
#include "mailserver/smtp/smtp_session.h"
#include "mailserver/smtp/socket_io.h"
#include "platform/clock.h"
#include "tests/support/isolation.h"
#include "tests/support/scoped_env.h"
#include "tests/support/tcp.h"
#include "tests/support/temp_dir.h"

namespace zelko::mail::server_test {

using namespace std::chrono_literals;

// What the routing hook was handed for one message.
struct RoutedMessage {
  std::string sender;
  std::vector<std::string> recipients;
  std::string receivedFile;
  std::string content;       // the received file as the hook found it
  bool beforeReply = false;  // the client had not read the 250 reply yet
};

// A routing hook that records each call and whether the test had read the
// message's reply by then. Routing runs before the reply, so that every copy
// of an acknowledged message is on disk when the client hears "250".
class RouteRecorder {
 public:
  RouteHook Hook(std::shared_ptr<RouteRecorder> self) {
    return [self](const MailContext&, const ReceivedMail& mail) {
      self->Record(mail);
      return true;
    };
  }
  void ReplyRead() {
    std::lock_guard lock(m_mutex);
    ++m_repliesRead;
  }
  std::vector<RoutedMessage> Messages() {
    std::lock_guard lock(m_mutex);
    return m_messages;
  }

 private:
  void Record(const ReceivedMail& mail) {
    RoutedMessage message{mail.sender, {}, mail.file, {}, false};
    for (const Recipient& recipient : mail.recipients) message.recipients.push_back(recipient.text);
    if (std::filesystem::exists(mail.file)) message.content = test::ReadFile(mail.file);
    std::unique_lock lock(m_mutex);
    std::size_t number = m_messages.size() + 1;
    message.beforeReply = m_repliesRead < number;
    m_messages.push_back(std::move(message));
  }

  std::mutex m_mutex;
  std::size_t m_repliesRead = 0;
  std::vector<RoutedMessage> m_messages;
};

// Each test starts a server: it probes this machine's own address and
// resolves its name, so it runs inside the isolation harness only.
class MailServerTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    ZELKO_REQUIRE_ISOLATION();
    test::TempDirTest::SetUp();
  }

  void TearDown() override {
    // Stop waits until every connection has let go of its place.
    if (m_server) {
      EXPECT_TRUE(m_server->Stop());
      EXPECT_EQ(m_server->connectionCounts().live, 0);
    }
    m_server.reset();
    test::TempDirTest::TearDown();
  }

  ConnectionCounts Counts() const { return m_server->connectionCounts(); }

  bool WaitForNoConnections(std::chrono::milliseconds limit = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Counts().live == 0) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Moves the manual clock past the watchdog's limit until the client sees
  // its connection closed (the watchdog may not be waiting yet at first).
  static bool FireWatchdog(ManualClock& clock, test::TcpClient& client) {
    for (int round = 0; round < 500; ++round) {
      clock.Advance(kConnectionWatchdogLimit);
      if (client.WaitClosed(10)) return true;
    }
    return false;
  }

  void StartServer(ConnectionSettings settings = {}, MailLimits limits = {}, Clock& clock = RealClock()) {
    ServerOptions options;
    options.clock = &clock;
    options.port = 0;
    options.startFolder = temp().string();
    options.lookupMx = [](std::string_view) { return Exchangers::None(); };
    options.connection = std::move(settings);
    options.limits = std::move(limits);
    m_server = std::make_unique<MailServer>(std::move(options));
    ASSERT_EQ(m_server->Start(), StartResult::Started);
    ASSERT_EQ(m_server->WaitUntilReady(), StartResult::Started);
  }

  std::unique_ptr<test::TcpClient> Connect(bool expectGreeting = true) {
    auto client = std::make_unique<test::TcpClient>("127.0.0.1", m_server->port());
    EXPECT_TRUE(client->connected());
    if (expectGreeting) {
      EXPECT_EQ(client->ReadLine().substr(0, 4), "220 ");
    }
    return client;
  }

  std::string Say(test::TcpClient& client, const std::string& command) {
    EXPECT_TRUE(client.Send(command));
    return client.ReadLine();
  }

  void StartTransaction(test::TcpClient& client) {
    EXPECT_EQ(Say(client, "HELO client.test\r\n"), "250 client.test Hello [127.0.0.1]\r\n");
    EXPECT_EQ(Say(client, "MAIL FROM:<a@b.test>\r\n"), "250 a@b.test....Sender OK\r\n");
    EXPECT_EQ(Say(client, "RCPT TO:<r@d.test>\r\n"), "250 r@d.test\r\n");
    EXPECT_EQ(Say(client, "DATA\r\n"), reply::kDataStart);
  }

  std::vector<std::filesystem::path> ReceivedFiles() {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(temp() / "tmp")) files.push_back(entry.path());
    return files;
  }

  ConnectionSettings Routed() {
    ConnectionSettings settings;
    settings.routeMail = m_routed->Hook(m_routed);
    return settings;
  }

  // For the tests that move the time: declared before the server, so it
  // outlives the server's threads, which may read it until TearDown stops
  // them.
  ManualClock m_clock{1700000000};
  std::unique_ptr<MailServer> m_server;
  std::shared_ptr<RouteRecorder> m_routed = std::make_shared<RouteRecorder>();
};

}  // namespace zelko::mail::server_test
