// How a connection ends: the watchdog, the client, a thread that cannot be
// started, and the idle limit.
#include "tests/unit/mailserver/server/mail_server_fixture.h"

namespace zelko::mail::server_test {
namespace {

TEST_F(MailServerTest, NoRoutingWhenTheWatchdogHasTakenTheConnection) {
  ConnectionSettings settings = Routed();
  // The whole message is already sent when the file opens; the watchdog
  // fires before the reception reads it.
  settings.reception.openFile = [this](const std::string& path) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (Counts().endedFromOutside == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    return OpenFile(path, "w+b");
  };
  StartServer(settings, {}, m_clock);
  auto client = Connect();
  StartTransaction(*client);
  ASSERT_TRUE(client->Send("body\r\n.\r\n"));
  EXPECT_TRUE(FireWatchdog(m_clock, *client));
  EXPECT_EQ(client->ReadLine(100), "");
  EXPECT_TRUE(WaitForNoConnections());
  EXPECT_EQ(Counts().endedFromOutside, 1);
  EXPECT_TRUE(m_routed->Messages().empty());
}

// A thread starter that refuses the starts for which `refuse` says so.
ConnectionSettings RefusingStarts(std::function<bool(int)> refuse, std::shared_ptr<std::atomic<int>> calls) {
  ConnectionSettings settings;
  settings.startThread = [refuse, calls](ConnectionRegistry& registry, std::function<void()> body) {
    if (refuse(++*calls)) return false;
    return registry.StartThread(std::move(body));
  };
  return settings;
}

TEST_F(MailServerTest, FailedConnectionThreadStartClosesThatConnectionOnly) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  StartServer(RefusingStarts([](int call) { return call == 1; }, calls));
  auto refused = Connect(false);
  EXPECT_TRUE(refused->WaitClosed(2000));
  EXPECT_EQ(refused->ReadLine(100), "");
  auto client = Connect();
  EXPECT_EQ(Say(*client, "NOOP\r\n"), reply::kOk);
}

// Every connection's watchdog is a job of the server's one deadline
// thread: one thread, however many connections; a connection that cannot be
// watched (the deadline thread has stopped) ends after its greeting.
TEST_F(MailServerTest, OneDeadlineThreadWatchesEveryConnection) {
  StartServer();
  std::vector<std::unique_ptr<test::TcpClient>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(Connect());
    EXPECT_EQ(Say(*clients.back(), "NOOP\r\n"), reply::kOk);  // its job is in place
  }
  EXPECT_EQ(m_server->context()->deadlines->Watched(), 20u);
  clients.clear();
  EXPECT_TRUE(WaitForNoConnections());
  EXPECT_EQ(m_server->context()->deadlines->Watched(), 0u);  // dropped as each ended
  m_server->context()->deadlines->Stop();
  auto unwatched = Connect();
  EXPECT_TRUE(unwatched->WaitClosed(2000));
}

TEST_F(MailServerTest, WatchdogEndsAnIdleConnectionWithoutReply) {
  StartServer({}, {}, m_clock);
  auto client = Connect();
  m_clock.Advance(kConnectionWatchdogLimit - 1s);
  EXPECT_FALSE(client->WaitClosed(100)) << "before the limit";
  EXPECT_TRUE(FireWatchdog(m_clock, *client));
  EXPECT_EQ(client->ReadLine(100), "");
  EXPECT_TRUE(WaitForNoConnections());
  EXPECT_EQ(Counts().endedFromOutside, 1);
  EXPECT_EQ(Counts().endedByConnectionThread, 0);
}

TEST_F(MailServerTest, WatchdogDuringDataRemovesThePartialFile) {
  StartServer(Routed(), {}, m_clock);
  auto client = Connect();
  StartTransaction(*client);
  ASSERT_TRUE(client->Send("part of the body\r\n"));
  EXPECT_TRUE(FireWatchdog(m_clock, *client));
  EXPECT_TRUE(WaitForNoConnections());
  EXPECT_TRUE(ReceivedFiles().empty());
  EXPECT_TRUE(m_routed->Messages().empty());
}

TEST_F(MailServerTest, ConnectionEndingFirstStopsItsWatchdog) {
  ConnectionSettings settings;
  settings.watchdogLimit = 60s;
  StartServer(settings);
  auto client = Connect();
  EXPECT_EQ(Say(*client, "QUIT\r\n"), reply::kGoodbye);
  EXPECT_TRUE(client->WaitClosed(2000));
  EXPECT_TRUE(WaitForNoConnections(2000ms));  // long before the limit
  EXPECT_EQ(Counts().endedByConnectionThread, 1);
  EXPECT_EQ(Counts().endedFromOutside, 0);
}

TEST_F(MailServerTest, ClientClosingFirstEndsTheConnection) {
  StartServer();
  auto client = Connect();
  client->Close();
  EXPECT_TRUE(WaitForNoConnections(2000ms));
}

// The idle limit: a command must be whole within it, and DATA may not stay
// silent longer; a slow but steady message still arrives. Connection threads
// run on the small stack.
TEST_F(MailServerTest, IdleClientsAreClosedWithoutReply) {
  ConnectionSettings settings = Routed();
  auto stackSize = std::make_shared<std::atomic<std::size_t>>(0);
  settings.routeMail = [stackSize, hook = settings.routeMail](const MailContext& context, const ReceivedMail& mail) {
    pthread_attr_t attributes;
    std::size_t size = 0;
    if (::pthread_getattr_np(::pthread_self(), &attributes) == 0) {
      ::pthread_attr_getstacksize(&attributes, &size);
      ::pthread_attr_destroy(&attributes);
    }
    stackSize->store(size);
    return hook(context, mail);
  };
  MailLimits limits;
  limits.idleLimit = 600ms;
  StartServer(settings, limits);
  struct Case {
    const char* name;
    bool inData;
    std::string trickle;  // sent a byte each 150 ms
    std::string reply;    // "" : closed without reply
  };
  const Case cases[] = {
      {"silent after the greeting", false, "", ""},
      {"a command one byte at a time", false, "NOOP NOOP NOOP", ""},
      {"silent in DATA", true, "", ""},
      {"a message one byte at a time", true, "Subject: slow\r\n\r\n.\r\n", "250 Message received: "},
  };
  for (const Case& c : cases) {
    auto client = Connect();
    if (c.inData) StartTransaction(*client);
    auto start = std::chrono::steady_clock::now();
    for (char byte : c.trickle) {
      if (!client->Send(std::string(1, byte))) break;
      std::this_thread::sleep_for(150ms);
    }
    std::string answer = client->ReadUntilClosed(c.reply.empty() ? 5000 : 1000);
    auto took = std::chrono::steady_clock::now() - start;
    if (c.reply.empty()) {
      EXPECT_EQ(answer, "") << c.name;
      EXPECT_TRUE(client->WaitClosed(100)) << c.name;
      EXPECT_GE(took, 400ms) << c.name;  // the server counts from its 354, sent before the client reads it
      EXPECT_LT(took, 4s) << c.name;
    } else {
      EXPECT_TRUE(answer.starts_with(c.reply)) << c.name << ": " << answer;
    }
  }
  EXPECT_TRUE(WaitForNoConnections());
  EXPECT_EQ(m_routed->Messages().size(), 1u);
  // As asked (ThreadSanitizer adds room of its own), far below the 8 MiB default.
  EXPECT_GE(stackSize->load(), kConnectionThreadStack);
  EXPECT_LT(stackSize->load(), 1024u * 1024);
}

}  // namespace
}  // namespace zelko::mail::server_test
