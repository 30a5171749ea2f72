// The server in this process on an ephemeral port, with real sockets and
// files: start-up, the dialogue over TCP, the connection teardown in both
// orders, and the failures that end one connection only.
#include "mailserver/server/mail_server.h"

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
#include "mailserver/smtp/smtp_session.h"
#include "mailserver/smtp/socket_io.h"
#include "platform/clock.h"
#include "tests/support/isolation.h"
#include "tests/support/scoped_env.h"
#include "tests/support/tcp.h"
#include "tests/support/temp_dir.h"

namespace zelko::mail {
namespace {

using namespace std::chrono_literals;

// What the routing hook was handed for one message.
struct RoutedMessage {
  // Sender address exactly as the hook received it in the ReceivedMail.
  std::string sender;
  std::vector<std::string> recipients;
  // The path the hook was handed in mail.file; tests compare it with the name echoed in the 250
  // reply, under the receive folder.
  std::string receivedFile;
  std::string content;       // the received file as the hook found it
  bool beforeReply = false;  // the client had not read the 250 reply yet
};

// A routing hook that records each call and whether the test had read the
// message's reply by then. Routing runs before the reply, so that every copy
// of an acknowledged message is on disk when the client hears "250".
class RouteRecorder {
 public:
  // The hook captures its own shared_ptr by value, so the recorder lives as long as any copy of
  // the hook the server keeps. This holds even after the fixture lets go of its pointer.
  RouteHook Hook(std::shared_ptr<RouteRecorder> self) {
    return [self](const MailContext&, const ReceivedMail& mail) { self->Record(mail); };
  }
  // Called by the test right after it has read a message's 250 reply. Record compares this count
  // with the message's 1-based number to tell whether routing ran first.
  void ReplyRead() {
    std::lock_guard lock(m_mutex);
    ++m_repliesRead;
  }
  // Returns a copy taken under the lock, so the test can inspect it while connection threads go on
  // recording.
  std::vector<RoutedMessage> Messages() {
    std::lock_guard lock(m_mutex);
    return m_messages;
  }

 private:
  // Runs on a server connection thread. The file is read before the lock is taken, so no file I/O
  // happens under the mutex; content stays empty when the file no longer exists. Example: the
  // first message gets number 1; if the test has not yet called ReplyRead, m_repliesRead is 0 < 1
  // and beforeReply is true. Had the reply been read first, 1 < 1 would be false.
  void Record(const ReceivedMail& mail) {
    RoutedMessage message{mail.sender, mail.recipients, mail.file, {}, false};
    if (std::filesystem::exists(mail.file)) message.content = test::ReadFile(mail.file);
    std::unique_lock lock(m_mutex);
    std::size_t number = m_messages.size() + 1;
    message.beforeReply = m_repliesRead < number;
    m_messages.push_back(std::move(message));
  }

  // Guards both the reply count and the list, since Record runs on connection threads while the
  // test thread calls ReplyRead and Messages.
  std::mutex m_mutex;
  std::size_t m_repliesRead = 0;
  std::vector<RoutedMessage> m_messages;
};

// Each test starts a server: it probes this machine's own address and
// resolves its name, so it runs inside the isolation harness only.
class MailServerTest : public test::TempDirTest {
 protected:
  // The isolation requirement is checked before the base class sets up its temporary folder.
  void SetUp() override {
    ZELKO_REQUIRE_ISOLATION();
    test::TempDirTest::SetUp();
  }

  // The server is stopped and destroyed before the base TearDown runs, so none of its threads
  // still work in the temporary folder when the base class handles it. The live count must be zero
  // right after Stop returns.
  void TearDown() override {
    // Stop waits until every connection has let go of its place.
    if (m_server) {
      EXPECT_TRUE(m_server->Stop());
      EXPECT_EQ(m_server->connectionCounts().live, 0);
    }
    m_server.reset();
    test::TempDirTest::TearDown();
  }

  // Dereferences m_server, so it is only valid once a test has created the server.
  ConnectionCounts Counts() const { return m_server->connectionCounts(); }

  // Connection threads finish on their own after the client sees the close, so one check could
  // race. This polls every 5 ms until the live count is zero, or gives up at the limit and returns
  // false.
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
    // Each round moves the manual clock by a whole limit and then waits 10 ms of real time. A
    // watchdog that only began waiting after an earlier advance counts from the new time, and the
    // next round still passes its limit. At most about 5 s of real time in all.
    for (int round = 0; round < 500; ++round) {
      clock.Advance(kConnectionWatchdogLimit);
      if (client.WaitClosed(10)) return true;
    }
    return false;
  }

  // Port 0 lets the system pick a free port, read back through port(). Start returning Started
  // only says the start went ahead. Listening is confirmed by WaitUntilReady, which can still
  // report ListenFailed (see the bind test below).
  void StartServer(ConnectionSettings settings = {}, MailLimits limits = {}) {
    ServerOptions options;
    options.port = 0;
    options.startFolder = temp().string();
    options.connection = std::move(settings);
    options.limits = std::move(limits);
    m_server = std::make_unique<MailServer>(std::move(options));
    ASSERT_EQ(m_server->Start(), StartResult::Started);
    ASSERT_EQ(m_server->WaitUntilReady(), StartResult::Started);
  }

  // Pass false for connections the server may close without a greeting. Only the "220 " prefix is
  // checked, because the rest carries the host name and the date.
  std::unique_ptr<test::TcpClient> Connect(bool expectGreeting = true) {
    auto client = std::make_unique<test::TcpClient>("127.0.0.1", m_server->port());
    EXPECT_TRUE(client->connected());
    if (expectGreeting) {
      EXPECT_EQ(client->ReadLine().substr(0, 4), "220 ");
    }
    return client;
  }

  // Sends one command and reads exactly one reply line. A failed send is recorded as a test
  // failure, but the read still happens.
  std::string Say(test::TcpClient& client, const std::string& command) {
    EXPECT_TRUE(client.Send(command));
    return client.ReadLine();
  }

  // Leaves the session inside DATA after the 354 reply, so whatever the caller sends next is
  // message body.
  void StartTransaction(test::TcpClient& client) {
    EXPECT_EQ(Say(client, "HELO client.test\r\n"), "250 client.test Hello [127.0.0.1]\r\n");
    EXPECT_EQ(Say(client, "MAIL FROM:<a@b.test>\r\n"), "250 a@b.test....Sender OK\r\n");
    EXPECT_EQ(Say(client, "RCPT TO:<r@d.test>\r\n"), "250 r@d.test\r\n");
    EXPECT_EQ(Say(client, "DATA\r\n"), reply::kDataStart);
  }

  // Lists only the direct entries of the receive folder, not nested ones.
  std::vector<std::filesystem::path> ReceivedFiles() {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(temp() / "tmp")) files.push_back(entry.path());
    return files;
  }

  // Settings whose routing hook records into m_routed. Tests that need more change the returned
  // object before StartServer.
  ConnectionSettings Routed() {
    ConnectionSettings settings;
    settings.routeMail = m_routed->Hook(m_routed);
    return settings;
  }

  std::unique_ptr<MailServer> m_server;
  // Created with the fixture, so Routed() works before any server exists.
  std::shared_ptr<RouteRecorder> m_routed = std::make_shared<RouteRecorder>();
};

TEST_F(MailServerTest, StartMakesTheFoldersAndValues) {
  std::filesystem::create_directories(temp() / "tmp");
  test::WriteFile(temp() / "tmp" / "left", "x");
  StartServer();
  for (const char* folder : {"tmp", "s_spool", "r_spool"}) EXPECT_TRUE(std::filesystem::is_directory(temp() / folder));
  // A file already in the receive folder survives start-up: the folder is made if missing but not
  // emptied.
  EXPECT_EQ(test::ReadFile(temp() / "tmp" / "left"), "x");
  const MailContext& context = *m_server->context();
  EXPECT_EQ(context.folders.receive, temp().string() + "/tmp");
  EXPECT_EQ(context.folders.retryBackup, temp().string() + "/s_spool/try_backup");
  // 3145728 is 3 × 1024 × 1024, a 3 MiB limit.
  EXPECT_EQ(context.maxMessageSize, 3145728);
  // Start-up performs exactly one DNS query.
  EXPECT_EQ(m_server->counters().dnsQueryCounter.load(), 1);
  // The buffer is zeroed and gethostname gets one byte less than its size, so the name stays
  // NUL-terminated even if truncated.
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  EXPECT_EQ(context.host.hostName, name);
  // The harness maps this machine's name to 127.0.1.1; the loopback
  // interface adds 127.0.0.1.
  EXPECT_EQ(context.host.addresses[0], "127.0.1.1");
  EXPECT_EQ(context.host.addresses[1], "127.0.0.1");
  // Only two addresses are found; the third entry is empty.
  EXPECT_EQ(context.host.addresses[2], "");
}

TEST_F(MailServerTest, PortInUseCreatesNothing) {
  // Held on every address, so the probe at start finds the port taken.
  test::TcpListener other("0.0.0.0");
  ServerOptions options;
  options.port = other.port();
  options.startFolder = temp().string();
  MailServer server(options);
  EXPECT_EQ(server.Start(), StartResult::PortInUse);
  // The port check comes before any folder is created, so the temporary folder stays empty.
  EXPECT_TRUE(std::filesystem::is_empty(temp()));
  EXPECT_EQ(PortErrorMessage(), "Zelko Mail Server Error: port(25) initialization error!!!\nAlready used server port.");
}

// Only a port held by another program keeps the old text; any other reason
// is named, so a user who may not bind port 25 is not sent looking for a
// program that holds it.
TEST(ListenErrorMessage, NamesTheSystemsReasonUnlessThePortIsTaken) {
  // Each case is a port and an errno, with the message expected for them. EADDRINUSE gives the
  // same text for 25 and 2525, while EACCES adds the capability hint for port 25 and not for 2525.
  // The port and error are streamed so a failing case names itself.
  const struct {
    int port;
    int error;
    std::string text;
  } cases[] = {
      {25, EADDRINUSE, "Zelko Mail Server Error: port(25) initialization error!!!\nAlready used server port."},
      {2525, EADDRINUSE, "Zelko Mail Server Error: port(25) initialization error!!!\nAlready used server port."},
      {25, EACCES,
       "Zelko Mail Server Error: port(25) initialization error!!!\nPermission denied. Ports below 1024 need root or "
       "the cap_net_bind_service capability."},
      {2525, EACCES, "Zelko Mail Server Error: port(2525) initialization error!!!\nPermission denied."},
      {25, EADDRNOTAVAIL,
       "Zelko Mail Server Error: port(25) initialization error!!!\nCannot assign requested address."},
  };
  for (const auto& c : cases) EXPECT_EQ(ListenErrorMessage(c.port, c.error), c.text) << c.port << " " << c.error;
}

TEST_F(MailServerTest, PortThatCannotBeBoundFailsTheListener) {
  // Held on the loopback address only: the probe (on this machine's own
  // address) finds nothing, the bind to every address fails.
  test::TcpListener other("127.0.0.1");
  ServerOptions options;
  options.port = other.port();
  options.startFolder = temp().string();
  MailServer server(options);
  // Start succeeds because the probe found the port free. The failed bind shows up only through
  // WaitUntilReady, and its errno is kept for ListenError.
  ASSERT_EQ(server.Start(), StartResult::Started);
  EXPECT_EQ(server.WaitUntilReady(), StartResult::ListenFailed);
  EXPECT_EQ(server.ListenError(), EADDRINUSE);
}

TEST_F(MailServerTest, WholeDialogueOverTcp) {
  StartServer(Routed());
  test::TcpClient client("127.0.0.1", m_server->port());
  std::string greeting = client.ReadLine();
  // The host name is placed in the pattern as it stands. The rest requires a weekday, a day, a
  // month abbreviation, a four-digit year, the time and a numeric zone offset, then a
  // parenthesized zone name.
  EXPECT_TRUE(std::regex_match(greeting, std::regex("220 " + m_server->context()->host.hostName +
                                                    " ESMTP server \\(Zelko Mail Server 1\\.0\\) ready "
                                                    "(Sun|Mon|Tue|Wed|Thu|Fri|Sat), \\d{1,2} [A-Z][a-z]{2} \\d{4} "
                                                    "\\d\\d:\\d\\d:\\d\\d [+-]\\d{4} \\(.+\\)\r\n")))
      << greeting;
  EXPECT_EQ(Say(client, "HELO client.test\r\n"), "250 client.test Hello [127.0.0.1]\r\n");
  // Two messages on one session, so the second shows that a session can take another transaction
  // after RSET.
  for (std::size_t message = 0; message < 2; ++message) {
    const std::string sender = "a" + std::to_string(message) + "@b.test";
    EXPECT_EQ(Say(client, "MAIL FROM:<" + sender + ">\r\n"), "250 " + sender + "....Sender OK\r\n");
    EXPECT_EQ(Say(client, "RCPT TO:<second@d.test>\r\n"), "250 second@d.test\r\n");
    EXPECT_EQ(Say(client, "RCPT TO:<first@d.test>\r\n"), "250 first@d.test\r\n");
    EXPECT_EQ(Say(client, "DATA\r\n"), reply::kDataStart);
    // "..dot" is a dot-stuffed line. The routed content is compared with this exact text,
    // including the doubled dot and the final ".\r\n". The received file therefore holds the bytes
    // as sent.
    const std::string data = "Subject: " + std::to_string(message) + "\r\n\r\n..dot\r\n.\r\n";
    std::string reply = Say(client, data);
    // Counted only after the reply was read. Routing for message n saw n replies read before it,
    // fewer than its number n + 1, so beforeReply must be true.
    m_routed->ReplyRead();
    std::smatch match;
    // Group 1 is the received file's name: digits, characters from 0-9 and a-v, a dot, more of
    // them and digits again. It is checked against the routed path under tmp.
    ASSERT_TRUE(std::regex_match(reply, match,
                                 std::regex("250 Message received: ((\\d+)[0-9a-v]+\\.[0-9a-v]+\\d+)@" +
                                            m_server->context()->host.hostName + "\r\n")))
        << reply;
    // The next command is read only after routing has returned.
    EXPECT_EQ(Say(client, "MAIL FROM:<x@y.test>\r\n"), reply::kSenderAlreadySpecified);
    std::vector<RoutedMessage> routed = m_routed->Messages();
    ASSERT_EQ(routed.size(), message + 1);
    EXPECT_EQ(routed[message].sender, sender);
    // Recipients keep the order of the RCPT commands rather than being sorted.
    EXPECT_EQ(routed[message].recipients, (std::vector<std::string>{"second@d.test", "first@d.test"}));
    EXPECT_EQ(routed[message].receivedFile, (temp() / "tmp" / match[1].str()).string());
    EXPECT_EQ(routed[message].content, data);
    EXPECT_TRUE(routed[message].beforeReply);
    EXPECT_EQ(Say(client, "NOOP\r\n"), reply::kOk);
    // Clears the transaction, so the next round's MAIL FROM is accepted.
    EXPECT_EQ(Say(client, "RSET\r\n"), reply::kResetting);
  }
  EXPECT_EQ(Say(client, "QUIT\r\n"), reply::kGoodbye);
  EXPECT_TRUE(client.WaitClosed(2000));
  EXPECT_EQ(m_routed->Messages().size(), 2u);
}

TEST_F(MailServerTest, RoutingRunsOnceForEachCompletedMessageOnly) {
  ConnectionSettings settings = Routed();
  // Counts openFile calls across connections; shared so the copied lambda and the server's copy
  // use one counter.
  auto opens = std::make_shared<std::atomic<int>>(0);
  settings.reception.openFile = [opens](const std::string& path) {
    // The first reception fails in its write, the later ones work.
    return ++*opens == 1 ? FilePtr(std::fopen("/dev/full", "w+b")) : OpenFile(path, "w+b");
  };
  StartServer(settings);
  auto client = Connect();
  StartTransaction(*client);
  // The failed write is answered with 451, and the connection stays usable.
  EXPECT_EQ(Say(*client, "body\r\n.\r\n"), reply::kLocalError);
  EXPECT_EQ(Say(*client, "NOOP\r\n"), reply::kOk);
  EXPECT_TRUE(m_routed->Messages().empty()) << "after a failed DATA";
  // DATA is accepted again with no new MAIL or RCPT, so the failed reception kept the sender and
  // recipients.
  EXPECT_EQ(Say(*client, "DATA\r\n"), reply::kDataStart);
  EXPECT_EQ(Say(*client, "body\r\n.\r\n").substr(0, 22), "250 Message received: ");
  m_routed->ReplyRead();
  // After a completed message, a second DATA is refused until the transaction is reset.
  EXPECT_EQ(Say(*client, "DATA\r\n"), reply::kAlreadyReceived);
  EXPECT_EQ(Say(*client, "NOOP\r\n"), reply::kOk);
  EXPECT_EQ(Say(*client, "RCPT TO:<late@d.test>\r\n"), "250 late@d.test\r\n");
  EXPECT_EQ(Say(*client, "QUIT\r\n"), reply::kGoodbye);
  EXPECT_TRUE(client->WaitClosed(2000));
  std::vector<RoutedMessage> routed = m_routed->Messages();
  ASSERT_EQ(routed.size(), 1u);
  EXPECT_EQ(routed[0].content, "body\r\n.\r\n");
  EXPECT_EQ(routed[0].recipients, std::vector<std::string>{"r@d.test"});
  EXPECT_TRUE(routed[0].beforeReply);
}

TEST_F(MailServerTest, NoRoutingWhenTheWatchdogHasTakenTheConnection) {
  ManualClock clock(1700000000);
  ScopedClock scoped(clock);
  ConnectionSettings settings = Routed();
  // The whole message is already sent when the file opens; the watchdog
  // fires before the reception reads it.
  settings.reception.openFile = [this](const std::string& path) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (Counts().endedFromOutside == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    return OpenFile(path, "w+b");
  };
  StartServer(settings);
  auto client = Connect();
  StartTransaction(*client);
  ASSERT_TRUE(client->Send("body\r\n.\r\n"));
  EXPECT_TRUE(FireWatchdog(clock, *client));
  // The client gets no reply to the message it sent.
  EXPECT_EQ(client->ReadLine(100), "");
  EXPECT_TRUE(WaitForNoConnections());
  // Exactly one connection ended from outside, and no routing call followed.
  EXPECT_EQ(Counts().endedFromOutside, 1);
  EXPECT_TRUE(m_routed->Messages().empty());
}

TEST_F(MailServerTest, CommandLongerThanOneReceiveIsAnsweredOnce) {
  StartServer();
  auto client = Connect();
  const std::string name(300, 'n');
  // One packet of 307 bytes: two receives of at most 259 bytes.
  EXPECT_EQ(Say(*client, "HELO " + name + "\r\n"), "250 " + name.substr(0, 200) + " Hello [127.0.0.1]\r\n");
  // The command's remaining bytes from the second receive produce no second reply.
  EXPECT_EQ(client->ReadLine(300), "");
  EXPECT_EQ(Say(*client, "NOOP\r\n"), reply::kOk);
}

TEST_F(MailServerTest, SplitCommandIsAnsweredOnceAndPipelinedCommandsAreLost) {
  StartServer();
  auto client = Connect();
  // Half of NOOP; the pause lets it arrive as a packet of its own.
  ASSERT_TRUE(client->Send("NO"));
  std::this_thread::sleep_for(100ms);
  // The two halves are joined into one command and answered once.
  EXPECT_EQ(Say(*client, "OP\r\n"), reply::kOk);
  EXPECT_EQ(Say(*client, "NOOP\r\nQUIT\r\n"), reply::kOk);
  EXPECT_EQ(client->ReadLine(300), "");  // the QUIT was dropped with the command text
  // The dropped QUIT did not close the connection.
  EXPECT_FALSE(client->WaitClosed(100));
}

TEST_F(MailServerTest, EndOfDataSplitOverTwoPackets) {
  StartServer(Routed());
  auto client = Connect();
  StartTransaction(*client);
  // The packet ends right after the final dot, so the end-of-data line is split between two
  // receives.
  ASSERT_TRUE(client->Send("body\r\n."));
  std::this_thread::sleep_for(100ms);
  // The "\r\n" in the second packet completes the end of data.
  EXPECT_EQ(Say(*client, "\r\n").substr(0, 22), "250 Message received: ");
  m_routed->ReplyRead();
  EXPECT_EQ(Say(*client, "NOOP\r\n"), reply::kOk);
  ASSERT_EQ(m_routed->Messages().size(), 1u);
  // The file holds the whole body with its terminator, joined from both packets.
  EXPECT_EQ(m_routed->Messages()[0].content, "body\r\n.\r\n");
}

TEST_F(MailServerTest, EndlessCommandEndsOnlyItsConnection) {
  StartServer();
  auto endless = Connect();
  auto other = Connect();
  // 70 KiB with no line end at all.
  ASSERT_TRUE(endless->Send(std::string(70 * 1024, 'x')));
  EXPECT_TRUE(endless->WaitClosed(5000));
  // The other connection, opened before, is still served.
  EXPECT_EQ(Say(*other, "NOOP\r\n"), reply::kOk);
}

TEST_F(MailServerTest, WriteFailureDrainsTheBodyThenReplies451) {
  ConnectionSettings settings;
  settings.reception.openFile = [](const std::string&) { return FilePtr(std::fopen("/dev/full", "w+b")); };
  StartServer(settings);
  auto client = Connect();
  StartTransaction(*client);
  std::string body;
  // Each repetition holds lines that look like commands. After the write failure the server must
  // keep reading them as body up to the final dot, not act on them.
  for (int i = 0; i < 500; ++i) body += "QUIT\r\nMAIL FROM:<evil@x.test>\r\nbody line\r\n";
  // Exactly one reply for the whole body. The NOOP that follows reads its own reply, so no reply
  // was produced for the command-like lines.
  EXPECT_EQ(Say(*client, body + ".\r\n"), reply::kLocalError);
  EXPECT_EQ(Say(*client, "NOOP\r\n"), reply::kOk);
  EXPECT_EQ(Say(*client, "DATA\r\n"), reply::kDataStart);  // the transaction stays
}

// A thread starter that refuses the starts for which `refuse` says so.
ConnectionSettings RefusingStarts(std::function<bool(int)> refuse, std::shared_ptr<std::atomic<int>> calls) {
  // The count is shared so each copy of the lambda sees the same 1-based call number. Going by the
  // two tests below, a connection's thread start is the first call for it and its watchdog start
  // the second; no start-up thread goes through this hook before them.
  ConnectionSettings settings;
  settings.startThread = [refuse, calls](std::function<void()> body) {
    if (refuse(++*calls)) return false;
    return StartDetachedThread(std::move(body));
  };
  return settings;
}

TEST_F(MailServerTest, FailedConnectionThreadStartClosesThatConnectionOnly) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  // Call 1 is the first connection's own thread.
  StartServer(RefusingStarts([](int call) { return call == 1; }, calls));
  auto refused = Connect(false);
  EXPECT_TRUE(refused->WaitClosed(2000));
  // Closed without any greeting.
  EXPECT_EQ(refused->ReadLine(100), "");
  auto client = Connect();
  EXPECT_EQ(Say(*client, "NOOP\r\n"), reply::kOk);
}

TEST_F(MailServerTest, FailedWatchdogStartEndsTheConnectionAfterTheGreeting) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  // Call 2 is the watchdog of the first connection; its own thread started and greeted.
  StartServer(RefusingStarts([](int call) { return call == 2; }, calls));
  auto refused = Connect();
  EXPECT_TRUE(refused->WaitClosed(2000));
  // Calls 3 and 4 succeed, so the next connection is served normally.
  auto client = Connect();
  EXPECT_EQ(Say(*client, "NOOP\r\n"), reply::kOk);
}

TEST_F(MailServerTest, WatchdogEndsAnIdleConnectionWithoutReply) {
  ManualClock clock(1700000000);
  ScopedClock scoped(clock);
  StartServer();
  auto client = Connect();
  // One second short of the limit, nothing happens.
  clock.Advance(kConnectionWatchdogLimit - 1s);
  EXPECT_FALSE(client->WaitClosed(100)) << "before the limit";
  EXPECT_TRUE(FireWatchdog(clock, *client));
  EXPECT_EQ(client->ReadLine(100), "");
  EXPECT_TRUE(WaitForNoConnections());
  EXPECT_EQ(Counts().endedFromOutside, 1);
  // The watchdog, not the connection thread, ended it.
  EXPECT_EQ(Counts().endedByConnectionThread, 0);
}

TEST_F(MailServerTest, WatchdogDuringDataLeavesThePartialFile) {
  ManualClock clock(1700000000);
  ScopedClock scoped(clock);
  StartServer(Routed());
  auto client = Connect();
  StartTransaction(*client);
  // Part of a body with no end-of-data line.
  ASSERT_TRUE(client->Send("part of the body\r\n"));
  EXPECT_TRUE(FireWatchdog(clock, *client));
  EXPECT_TRUE(WaitForNoConnections());
  ASSERT_EQ(ReceivedFiles().size(), 1u);
  // The file keeps what arrived before the watchdog fired, and the message is not routed.
  EXPECT_EQ(test::ReadFile(ReceivedFiles()[0]), "part of the body\r\n");
  EXPECT_TRUE(m_routed->Messages().empty());
}

TEST_F(MailServerTest, ConnectionEndingFirstStopsItsWatchdog) {
  ConnectionSettings settings;
  // A real-time limit with no manual clock, so the watchdog would only fire after a minute.
  settings.watchdogLimit = 60s;
  StartServer(settings);
  auto client = Connect();
  EXPECT_EQ(Say(*client, "QUIT\r\n"), reply::kGoodbye);
  EXPECT_TRUE(client->WaitClosed(2000));
  EXPECT_TRUE(WaitForNoConnections(2000ms));  // long before the limit
  // QUIT ends the connection from its own thread. The watchdog then stops without firing, and no
  // connection is counted as ended from outside.
  EXPECT_EQ(Counts().endedByConnectionThread, 1);
  EXPECT_EQ(Counts().endedFromOutside, 0);
}

TEST_F(MailServerTest, ClientClosingFirstEndsTheConnection) {
  StartServer();
  auto client = Connect();
  // The server sees the end of the stream and releases the connection without a QUIT.
  client->Close();
  EXPECT_TRUE(WaitForNoConnections(2000ms));
}

TEST_F(MailServerTest, StopEndsLiveConnections) {
  StartServer();
  auto client = Connect();
  auto busy = Connect();
  StartTransaction(*busy);
  // Half a message with no line end, so this connection is inside DATA when Stop is called.
  ASSERT_TRUE(busy->Send("half a message"));
  // Lets the server receive the partial body first.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(m_server->Stop());
  EXPECT_TRUE(client->WaitClosed(2000));
  EXPECT_TRUE(busy->WaitClosed(2000));
}

TEST_F(MailServerTest, StopWakesAWaitingSender) {
  ServerOptions options;
  options.port = 0;
  options.startFolder = temp().string();
  auto woken = std::make_shared<std::atomic<bool>>(false);
  // Loops while WaitFor keeps returning false; the one-hour wait means only a raised stop ends the
  // loop within the test. woken records whether the flag was raised when it returned.
  options.sender = [woken](StopFlag& stop, const SenderInput&) {
    while (!stop.WaitFor(std::chrono::hours(1))) {
    }
    *woken = stop.Raised();
  };
  MailServer server(options);
  ASSERT_EQ(server.Start(), StartResult::Started);
  ASSERT_EQ(server.WaitUntilReady(), StartResult::Started);
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(server.Stop());
  // Stop returns well before the hour, so it woke the waiting sender.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_TRUE(*woken);
}

TEST_F(MailServerTest, SenderGetsTheContextOfTheConnections) {
  ServerOptions options;
  options.port = 0;
  options.startFolder = temp().string();
  auto handed = std::make_shared<std::promise<SenderInput>>();
  options.sender = [handed](StopFlag& stop, const SenderInput& input) {
    // The promise hands the input to the test thread.
    handed->set_value(input);
    stop.WaitFor(std::chrono::hours(1));
  };
  MailServer server(options);
  ASSERT_EQ(server.Start(), StartResult::Started);
  ASSERT_EQ(server.WaitUntilReady(), StartResult::Started);
  SenderInput input = handed->get_future().get();
  // The sender shares the very context object of the connections, compared by pointer.
  EXPECT_EQ(input.context, server.context());
  EXPECT_EQ(input.context->folders.send, temp().string() + "/s_spool");
  EXPECT_EQ(input.context->host.addresses[0], "127.0.1.1");
  ASSERT_TRUE(input.counters);
  EXPECT_EQ(input.counters->dnsQueryCounter.load(), 1);
  EXPECT_TRUE(server.Stop());
}

TEST_F(MailServerTest, StopWaitsForAConnectionWhoseThreadHasNotRunYet) {
  ConnectionSettings settings;
  auto accepted = std::make_shared<std::promise<void>>();
  // The connection thread starts late: a stop must still wait for it.
  settings.startThread = [accepted, first = std::make_shared<std::atomic<bool>>(true)](std::function<void()> body) {
    if (!first->exchange(false)) return StartDetachedThread(std::move(body));
    return StartDetachedThread([accepted, body = std::move(body)] {
      // Signals the accept before the 300 ms pause, so the test can call Stop while the connection
      // thread has not run yet.
      accepted->set_value();
      std::this_thread::sleep_for(300ms);
      body();
    });
  };
  StartServer(settings);
  auto late = std::make_unique<test::TcpClient>("127.0.0.1", m_server->port());
  accepted->get_future().wait();
  // The connection is already counted at accept, before its thread runs.
  EXPECT_EQ(Counts().live, 1);
  EXPECT_TRUE(m_server->Stop());
  EXPECT_EQ(Counts().live, 0);
  EXPECT_EQ(Counts().endedFromOutside, 1);  // ended by the stop as it registered
  // The late thread still sends its greeting, then closes at once.
  EXPECT_EQ(late->ReadLine().substr(0, 4), "220 ");
  EXPECT_TRUE(late->WaitClosed(2000));
}

TEST_F(MailServerTest, RoutingGetsTheServersContext) {
  auto copies = std::make_shared<std::promise<const MailContext*>>();
  ConnectionSettings settings;
  // Records the address of the context the hook received.
  settings.routeMail = [copies](const MailContext& context, const ReceivedMail&) { copies->set_value(&context); };
  StartServer(settings);
  auto client = Connect();
  StartTransaction(*client);
  EXPECT_EQ(Say(*client, "x\r\n.\r\n").substr(0, 22), "250 Message received: ");
  // The hook was handed the server's own context object, not a copy.
  EXPECT_EQ(copies->get_future().get(), m_server->context().get());
}

TEST_F(MailServerTest, UnreadableCurrentFolderCreatesNothing) {
  std::filesystem::path gone = temp() / "gone";
  // Entered and then removed, so the process's current folder no longer exists.
  std::filesystem::create_directory(gone);
  // The checks on /s_spool and /r_spool below only run when neither existed beforehand.
  const bool rootHadSpool = std::filesystem::exists("/s_spool") || std::filesystem::exists("/r_spool");
  const std::filesystem::path before = std::filesystem::current_path();
  ASSERT_EQ(::chdir(gone.c_str()), 0);
  std::filesystem::remove(gone);
  ServerOptions options;
  // No start folder is given, so the server uses the current folder.
  options.port = 0;
  MailServer server(options);
  StartResult result = server.Start();
  // The process returns to its earlier folder before any assertion, so a failure cannot leave it
  // in the removed folder.
  ASSERT_EQ(::chdir(before.c_str()), 0);
  EXPECT_EQ(result, StartResult::StartFolderUnreadable);
  // Start refused before starting any thread, so there is nothing to become ready.
  EXPECT_EQ(server.WaitUntilReady(), StartResult::ListenFailed);  // no thread was started
  if (!rootHadSpool) {
    EXPECT_FALSE(std::filesystem::exists("/s_spool"));
    EXPECT_FALSE(std::filesystem::exists("/r_spool"));
  }
  EXPECT_TRUE(std::filesystem::is_empty(temp()));
  EXPECT_EQ(StartFolderErrorMessage(), "Zelko Mail Server Error: cannot read the current folder");
}

TEST_F(MailServerTest, WaitsAfterEachAcceptAndBeforeEachCommand) {
  ManualClock clock(1700000000);
  ScopedClock scoped(clock);
  StartServer();
  auto client = Connect();
  EXPECT_EQ(Say(*client, "HELO c\r\n"), "250 c Hello [127.0.0.1]\r\n");
  EXPECT_EQ(Say(*client, "NOOP\r\n"), reply::kOk);
  EXPECT_EQ(Say(*client, "QUIT\r\n"), reply::kGoodbye);
  EXPECT_TRUE(client->WaitClosed(2000));
  ASSERT_TRUE(m_server->Stop());
  // One pause after the single accept and one before each of the three commands (HELO, NOOP,
  // QUIT), using the default Pacing values.
  EXPECT_EQ(clock.Slept(), Pacing{}.accept + 3 * Pacing{}.command);
}

TEST(PortFromEnvironmentTest, ReadsZelkomailPortAndRefusesTheRest) {
  struct Case {
    const char* value;
    std::optional<int> port;
  };
  // With the variable unset the port is 25. Otherwise only plain decimal digits from 1 to 65535
  // are accepted. Signs, spaces, trailing characters, 0, values past 65535 and a number too large
  // for any integer are all refused.
  const Case cases[] = {
      {nullptr, 25},
      {"2525", 2525},
      {"1", 1},
      {"65535", 65535},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"25x", std::nullopt},
      {" 25", std::nullopt},
      {"0", std::nullopt},
      {"-25", std::nullopt},
      {"+25", std::nullopt},
      {"65536", std::nullopt},
      {"70000", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  // Starts with the variable unset; each case then sets or unsets it.
  test::ScopedEnv port("ZELKOMAIL_PORT", std::nullopt);
  for (const Case& c : cases) {
    if (c.value)
      port.Set(c.value);
    else
      port.Unset();
    EXPECT_EQ(PortFromEnvironment(), c.port) << (c.value ? c.value : "unset");
  }
  EXPECT_EQ(BadPortMessage("abc"), "ZELKOMAIL_PORT is not a port number (1-65535): \"abc\"");
}

TEST(StopSignalsTest, TakesASignalSentToTheBlockingThread) {
  // On a thread of its own, so the test program's mask stays as it is.
  std::thread waiter([] {
    StopSignals signals;
    // The signal is blocked before it is sent, so it stays pending for Wait instead of taking its
    // default action on the process.
    ASSERT_EQ(signals.Block(), 0);
    ASSERT_EQ(::pthread_kill(::pthread_self(), SIGTERM), 0);
    int error = -1;
    // Wait returns the signal number and leaves the error at zero.
    EXPECT_EQ(signals.Wait(error), SIGTERM);
    EXPECT_EQ(error, 0);
  });
  waiter.join();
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
    // On timeout or error the round starts again and rechecks the deadline.
    if (::poll(waiting.data(), waiting.size(), 100) <= 0) continue;
    for (std::size_t k = 0; k < waiting.size(); ++k) {
      if (waiting[k].revents == 0) continue;
      std::size_t i = index[k];
      char buffer[512];
      ssize_t n = ::recv(sockets[i].get(), buffer, sizeof buffer, 0);
      // Zero means the peer closed and a negative value an error. Only EAGAIN leaves the socket to
      // be polled again; otherwise it counts as not greeted.
      if (n <= 0) {
        if (n < 0 && errno == EAGAIN) continue;
        done[i] = true;  // refused or closed: not greeted
        continue;
      }
      received[i].append(buffer, static_cast<std::size_t>(n));
      // A socket is judged once its first whole line has arrived.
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
  // Raised because the one-address round below admits only 50 at the default.
  limits.maxConnectionsPerClient = 200;  // all from one address
  StartServer({}, limits);
  // One accept each 30 ms: 6 s for all of them, well inside the bound.
  EXPECT_EQ(GreetedInBurst(m_server->port(), 200, 20s), 200);
}

// A folder under `base` whose path is `length` characters long.
std::filesystem::path FolderOfLength(const std::filesystem::path& base, std::size_t length) {
  std::string path = base.string();
  while (path.size() < length) {
    std::size_t part = std::min<std::size_t>(200, length - path.size() - 1);
    if (part == 0) part = 1, path.pop_back();  // room for at least one character after the separator
    path += "/" + std::string(part, 'd');
  }
  return path;
}

// Regular files only, at any depth; folders are not listed.
std::vector<std::filesystem::path> FilesUnder(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    if (entry.is_regular_file()) files.push_back(entry.path());
  return files;
}

TEST_F(MailServerTest, LongStartFolderKeepsEveryMessage) {
  // Received-file paths of about 280 characters; each message its own file.
  const std::filesystem::path start = FolderOfLength(temp() / "start", 250);
  // Exactly 250 characters, as the start folder.
  ASSERT_EQ(start.string().size(), 250u);
  std::filesystem::create_directories(start);
  ServerOptions options;
  options.port = 0;
  options.startFolder = start.string();
  // The sender does nothing, so the outbound spool stays as routing wrote it.
  options.sender = [](StopFlag&, const SenderInput&) {};  // the queue stays as routing left it
  m_server = std::make_unique<MailServer>(std::move(options));
  ASSERT_EQ(m_server->Start(), StartResult::Started);
  ASSERT_EQ(m_server->WaitUntilReady(), StartResult::Started);
  auto client = Connect();
  EXPECT_EQ(Say(*client, "HELO client.test\r\n"), "250 client.test Hello [127.0.0.1]\r\n");
  for (int message = 0; message < 13; ++message) {
    // Clears any previous transaction so each message starts fresh on the same connection.
    EXPECT_EQ(Say(*client, "RSET\r\n"), reply::kResetting);
    EXPECT_EQ(Say(*client, "MAIL FROM:<a@b.test>\r\n"), "250 a@b.test....Sender OK\r\n");
    EXPECT_EQ(Say(*client, "RCPT TO:<r@d.test>\r\n"), "250 r@d.test\r\n");
    EXPECT_EQ(Say(*client, "DATA\r\n"), reply::kDataStart);
    EXPECT_EQ(Say(*client, "message " + std::to_string(message) + "\r\n.\r\n").substr(0, 22), "250 Message received: ");
  }
  // Routed to the remote recipient: a copy, a retry file and a log each.
  EXPECT_TRUE(FilesUnder(start / "tmp").empty());
  std::set<std::string> contents;
  std::size_t copies = 0;
  for (const auto& file : FilesUnder(start / "s_spool")) {
    if (file.extension() == ".try" || file.extension() == ".log") continue;
    ++copies;
    contents.insert(test::ReadFile(file));
  }
  EXPECT_EQ(copies, 13u);
  // Thirteen distinct contents, so no message overwrote another.
  EXPECT_EQ(contents.size(), 13u);
  std::size_t elsewhere = 0;
  for (const auto& file : FilesUnder(temp()))
    elsewhere += file.filename() == "mail_dns.inf" || file.filename() == kMailLogName ? 0 : 1;
  // 13 messages times a copy, a retry file and a log each gives 39 files, counted anywhere under
  // the temporary folder.
  EXPECT_EQ(elsewhere, 13u * 3);  // nothing under another name (but the mail log)
}

TEST_F(MailServerTest, ReceivedFilePathTheSystemRefusesFailsWith451) {
  // The receive folder can just be made; a file name in it cannot.
  const std::filesystem::path start = FolderOfLength(temp() / "start", PATH_MAX - 8);
  std::filesystem::create_directories(start);
  ServerOptions options;
  options.port = 0;
  options.startFolder = start.string();
  m_server = std::make_unique<MailServer>(std::move(options));
  ASSERT_EQ(m_server->Start(), StartResult::Started);
  ASSERT_EQ(m_server->WaitUntilReady(), StartResult::Started);
  ASSERT_TRUE(std::filesystem::is_directory(start / "tmp"));
  auto client = Connect();
  StartTransaction(*client);
  EXPECT_EQ(Say(*client, "body\r\n.\r\n"), reply::kLocalError);
  EXPECT_EQ(Say(*client, "NOOP\r\n"), reply::kOk);
  // No regular file was left anywhere after the refused reception.
  EXPECT_TRUE(FilesUnder(temp()).empty());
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

// The 600 client sockets and the server's own descriptors are all in this one process, so the soft
// limit is raised to the hard limit. Errors from both calls are ignored.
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
      // The first line decides between admitted and refused.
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
    // Retries up to 50 times, 20 ms apart, to allow for that delay. source(0) is the same address
    // the first client used.
    for (int attempt = 0; attempt < 50 && !next.starts_with("220 "); ++attempt) {
      UniqueFd fd = ConnectFrom(round.source(0), port);
      next = FirstLine(fd.get());
      if (next.starts_with("220 "))
        admitted.push_back(std::move(fd));
      else
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(next.starts_with("220 ")) << round.name << ": " << next;
    // Closing every socket must bring the count back to zero before the next round.
    admitted.clear();
    EXPECT_TRUE(WaitForNoConnections(10s)) << round.name;
  }
}

// The idle limit: a command must be whole within it, and DATA may not stay
// silent longer; a slow but steady message still arrives. Connection threads
// run on the small stack.
TEST_F(MailServerTest, IdleClientsAreClosedWithoutReply) {
  ConnectionSettings settings = Routed();
  auto stackSize = std::make_shared<std::atomic<std::size_t>>(0);
  // Wraps the recording hook to note the stack size of the thread that routes the message, that
  // is, the connection thread.
  settings.routeMail = [stackSize, hook = settings.routeMail](const MailContext& context, const ReceivedMail& mail) {
    pthread_attr_t attributes;
    std::size_t size = 0;
    if (::pthread_getattr_np(::pthread_self(), &attributes) == 0) {
      ::pthread_attr_getstacksize(&attributes, &size);
      ::pthread_attr_destroy(&attributes);
    }
    stackSize->store(size);
    hook(context, mail);
  };
  MailLimits limits;
  // A short idle limit. Every trickle below sends a byte each 150 ms, well inside it.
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
    // A long wait when a close is expected, and a short one to collect the reply otherwise.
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
  // Only the trickled message was routed.
  EXPECT_EQ(m_routed->Messages().size(), 1u);
  // As asked (ThreadSanitizer adds room of its own), far below the 8 MiB default.
  EXPECT_GE(stackSize->load(), kConnectionThreadStack);
  EXPECT_LT(stackSize->load(), 1024u * 1024);
}

// NUL and 8-bit bytes in commands: each gets one reply line and the
// connection goes on.
TEST_F(MailServerTest, ZeroAndEightBitBytesInCommands) {
  StartServer(Routed());
  auto client = Connect();
  // "HELO a\0b" is answered as "a", so the name ends at the NUL. Commands with only 8-bit or NUL
  // bytes are unrecognized. 8-bit letters in an address are accepted and echoed, while NUL or
  // control bytes make the address invalid. The literal with \x01 is split so "b" is not read as
  // part of the hex escape.
  const std::pair<std::string, std::string> cases[] = {
      {std::string("HELO a\0b\r\n", 10), "250 a Hello [127.0.0.1]\r\n"},
      {"\x80\xff\xfe\r\n", reply::kUnrecognized},
      {std::string("\0\0\0\r\n", 5), reply::kUnrecognized},
      {"MAIL FROM:<\xe9t\xe9@b.test>\r\n", "250 \xe9t\xe9@b.test....Sender OK\r\n"},
      {std::string("RCPT TO:<\xff\0@d.test>\r\n", 20), reply::kInvalidAddress},
      {"RCPT TO:<a\x01"
       "b@d.test>\r\n",
       reply::kInvalidAddress},
      {"RCPT TO:<\xe9l\xe8ve@d.test>\r\n", "250 \xe9l\xe8ve@d.test\r\n"},
  };
  for (const auto& [command, expected] : cases) EXPECT_EQ(Say(*client, command), expected) << command;
  EXPECT_EQ(Say(*client, "NOOP\r\n"), reply::kOk);
}

// A 50 MB message without a SIZE announcement is received whole (the size
// limit is checked against SIZE= only); announced, it is refused at MAIL.
TEST_F(MailServerTest, FiftyMegabyteMessage) {
  StartServer(Routed());
  auto client = Connect();
  EXPECT_EQ(Say(*client, "HELO c\r\n"), "250 c Hello [127.0.0.1]\r\n");
  // 52428800 is 50 × 1024 × 1024, past the 3 MiB limit, so the announced size is refused.
  EXPECT_EQ(Say(*client, "MAIL FROM:<a@b.test> SIZE=52428800\r\n"), reply::kExceededStorage);
  EXPECT_EQ(Say(*client, "MAIL FROM:<a@b.test>\r\n"), "250 a@b.test....Sender OK\r\n");
  EXPECT_EQ(Say(*client, "RCPT TO:<r@d.test>\r\n"), "250 r@d.test\r\n");
  EXPECT_EQ(Say(*client, "DATA\r\n"), reply::kDataStart);
  // Each line is 998 characters plus CRLF, 1000 bytes. The loop stops at 52429 lines, 52,429,000
  // bytes.
  std::string line(998, 'x');
  line += "\r\n";
  std::string body;
  body.reserve(50 * 1024 * 1024 + 16);
  while (body.size() < 50u * 1024 * 1024) body += line;
  ASSERT_TRUE(client->Send(body + ".\r\n"));
  EXPECT_TRUE(client->ReadLine(60000).starts_with("250 Message received: "));
  std::vector<RoutedMessage> routed = m_routed->Messages();
  ASSERT_EQ(routed.size(), 1u);
  // The three extra bytes are the ".\r\n" sent after the body.
  EXPECT_EQ(routed[0].content.size(), body.size() + 3);
  EXPECT_EQ(Say(*client, "QUIT\r\n"), reply::kGoodbye);
}

// 40 clients at once, five messages each over one connection, routed for
// real into the outbound spool (the sender is not started): every message
// is acknowledged and queued exactly once. (Runs under ThreadSanitizer too.)
TEST_F(MailServerTest, ParallelSessionsAreAllQueued) {
  ServerOptions options;
  options.port = 0;
  options.startFolder = temp().string();
  // The sender returns at once, so the queued files stay for counting.
  options.sender = [](StopFlag&, const SenderInput&) {};
  m_server = std::make_unique<MailServer>(std::move(options));
  ASSERT_EQ(m_server->Start(), StartResult::Started);
  ASSERT_EQ(m_server->WaitUntilReady(), StartResult::Started);
  constexpr int kClients = 40;
  constexpr int kMessages = 5;
  std::atomic<int> acknowledged{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    // The index is captured by value, since the loop variable changes before the thread runs. The
    // counter and the server are shared by reference. Replies other than the message's 250 are
    // read but not checked.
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
        // The subject and body carry the same id, so every queued copy differs.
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
  // Non-recursive: only files directly in the spool. Retry files are counted and every other file
  // but the logs is read as a message copy.
  for (const auto& entry : std::filesystem::directory_iterator(temp() / "s_spool")) {
    if (!entry.is_regular_file()) continue;
    if (entry.path().extension() == ".try") {
      ++retryFiles;
    } else if (entry.path().extension() != ".log") {
      bodies.insert(test::ReadFile(entry.path()));
    }
  }
  // One retry file per acknowledged message.
  EXPECT_EQ(retryFiles, static_cast<std::size_t>(kClients * kMessages));
  EXPECT_EQ(bodies.size(), static_cast<std::size_t>(kClients * kMessages));  // each once, none torn
  EXPECT_TRUE(WaitForNoConnections());
}

}  // namespace
}  // namespace zelko::mail
