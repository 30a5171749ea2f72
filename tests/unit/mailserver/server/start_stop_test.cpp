// Start-up and stop of the server in this process: the folders and values it
// makes, the ports it cannot have, its connections at a stop, the stop
// signals and the port from the environment.
#include "mailserver/queue/try_file.h"
#include "mailserver/server/sender_thread.h"
#include "tests/unit/mailserver/server/mail_server_fixture.h"

namespace zelko::mail::server_test {
namespace {

TEST_F(MailServerTest, StartMakesTheFoldersAndValues) {
  namespace fs = std::filesystem;
  // tmp holds what a server that ended while receiving left: gone at the
  // start. A file changed since (a clock step, another writer) and folders
  // stay.
  fs::create_directories(temp() / "tmp" / "folder");
  fs::permissions(temp() / "tmp", fs::perms::owner_all);
  test::WriteFile(temp() / "tmp" / "1234ul7s80.16i41", "x");
  test::WriteFile(temp() / "tmp" / "1235ul7s80.16i42", "y");
  fs::last_write_time(temp() / "tmp" / "1234ul7s80.16i41", fs::file_time_type::clock::now() - std::chrono::hours(24));
  fs::last_write_time(temp() / "tmp" / "1235ul7s80.16i42", fs::file_time_type::clock::now() + std::chrono::hours(1));
  StartServer();
  for (const char* folder : {"tmp", "s_spool", "r_spool"}) EXPECT_TRUE(fs::is_directory(temp() / folder));
  EXPECT_FALSE(fs::exists(temp() / "tmp" / "1234ul7s80.16i41"));
  EXPECT_EQ(test::ReadFile(temp() / "tmp" / "1235ul7s80.16i42"), "y");
  EXPECT_TRUE(fs::is_directory(temp() / "tmp" / "folder"));
  const MailContext& context = *m_server->context();
  EXPECT_EQ(context.folders.receive, temp().string() + "/tmp");
  EXPECT_EQ(context.folders.retryBackup, temp().string() + "/s_spool/try_backup");
  EXPECT_EQ(context.limits.maxMessageSize, 3145728);
  EXPECT_EQ(m_server->counters().dnsQueryCounter.load(), 1);
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  EXPECT_EQ(context.host.hostName, name);
  // The harness maps this machine's name to 127.0.1.1; the loopback
  // interface adds 127.0.0.1 and then ::1.
  EXPECT_EQ(context.host.addresses[0], "127.0.1.1");
  EXPECT_EQ(context.host.addresses[1], "127.0.0.1");
  EXPECT_EQ(context.host.addresses[2], "::1");
  EXPECT_EQ(context.host.addresses[3], "");
}

TEST_F(MailServerTest, PortInUseCreatesNothing) {
  test::TcpListener other("0.0.0.0");
  ServerOptions options;
  options.port = other.port();
  options.startFolder = temp().string();
  MailServer server(options);
  EXPECT_EQ(server.Start(), StartResult::PortInUse);
  EXPECT_TRUE(std::filesystem::is_empty(temp()));
  EXPECT_EQ(PortErrorMessage(), "Zelko Mail Server Error: port(25) initialization error!!!\nAlready used server port.");
}

// Only a port held by another program keeps the old text; any other reason
// is named, so a user who may not bind port 25 is not sent looking for a
// program that holds it.
TEST(ListenErrorMessage, NamesTheSystemsReasonUnlessThePortIsTaken) {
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
  ASSERT_EQ(server.Start(), StartResult::Started);
  EXPECT_EQ(server.WaitUntilReady(), StartResult::ListenFailed);
  EXPECT_EQ(server.listenError(), EADDRINUSE);
}

TEST_F(MailServerTest, StopEndsLiveConnections) {
  StartServer();
  auto client = Connect();
  auto busy = Connect();
  StartTransaction(*busy);  // after its 354 the session reads the data
  ASSERT_TRUE(busy->Send("half a message"));
  EXPECT_TRUE(m_server->Stop());
  // Stop has ended both sessions; the limits only bound a broken stop.
  EXPECT_TRUE(client->WaitClosed(10000));
  EXPECT_TRUE(busy->WaitClosed(10000));
}

// A stop while 100 connections are live (half of them in the middle of a
// message) and 20 delivery attempts wait for an exchanger that never
// greets: every connection is cut, every thread of the server joined, and
// no attempt settles (its backup stays for the next start). The test runs
// under ThreadSanitizer too (label threaded).
TEST_F(MailServerTest, AStopDuringLiveConnectionsAndRunningAttemptsJoinsEveryThread) {
  namespace fs = std::filesystem;
  test::TcpListener silent("127.0.0.1");  // takes connections, never greets
  const fs::path spool = temp() / "s_spool";
  fs::create_directories(spool);
  constexpr int kAttempts = 20;
  for (int i = 0; i < kAttempts; ++i) {
    const std::string file = (spool / ("2000010100000001" + std::to_string(i))).string();
    test::WriteFile(file, "Subject: x\r\n\r\nbody\r\n.\r\n");
    TryRecord record{0, "200001010000000", "alice@zelko.test", "bob@[127.0.0.1]", "", file};
    test::WriteFile(file + ".try", FormatTryFile(record).bytes);
  }
  ServerOptions options;
  options.port = 0;
  options.startFolder = temp().string();
  options.limits.maxConnectionsPerClient = 200;
  options.limits.pacing = Pacing::Off();
  options.sender = [port = silent.port()](StopFlag& stop, const SenderInput& input) {
    SenderSettings settings = SenderSettingsOf(*input.context);
    settings.delivery.smtpPort = static_cast<std::uint16_t>(port);
    OutboundSpool spool(settings);
    spool.Run([&stop] { return stop.Raised(); }, [&stop](std::chrono::milliseconds limit) { stop.WaitFor(limit); });
  };
  MailServer server(options);
  ASSERT_EQ(server.Start(), StartResult::Started);
  ASSERT_EQ(server.WaitUntilReady(), StartResult::Started);

  std::vector<std::unique_ptr<test::TcpClient>> clients;
  for (int i = 0; i < 100; ++i) {
    clients.push_back(std::make_unique<test::TcpClient>("127.0.0.1", server.port()));
    ASSERT_EQ(clients.back()->ReadLine(30000).substr(0, 4), "220 ") << i;
    if (i % 2 == 0) continue;
    for (const char* command : {"HELO client.test\r\n", "MAIL FROM:<a@client.test>\r\n", "RCPT TO:<b@zelko.test>\r\n"})
      ASSERT_TRUE(clients.back()->Send(command) && !clients.back()->ReadLine(30000).empty()) << i;
  }
  // Every attempt has taken its retry file and waits for the greeting (a
  // bound, not a wait: the attempts go as fast as the machine lets them).
  const auto bound = std::chrono::steady_clock::now() + 60s;
  auto backups = [&] {
    return fs::exists(spool / "try_backup")
               ? std::distance(fs::directory_iterator(spool / "try_backup"), fs::directory_iterator())
               : 0;
  };
  while (backups() < kAttempts && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(backups(), kAttempts);

  EXPECT_TRUE(server.Stop(10s));
  for (auto& client : clients) EXPECT_TRUE(client->WaitClosed(10000));
  EXPECT_EQ(server.connectionCounts().live, 0);
  EXPECT_EQ(backups(), kAttempts);  // unsettled: the next start restores them
  for (const auto& entry : fs::directory_iterator(spool)) EXPECT_NE(entry.path().extension(), ".try") << entry.path();
}

TEST_F(MailServerTest, StopWakesAWaitingSender) {
  ServerOptions options;
  options.port = 0;
  options.startFolder = temp().string();
  auto woken = std::make_shared<std::atomic<bool>>(false);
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
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_TRUE(*woken);
}

TEST_F(MailServerTest, SenderGetsTheContextOfTheConnections) {
  ServerOptions options;
  options.port = 0;
  options.startFolder = temp().string();
  auto handed = std::make_shared<std::promise<SenderInput>>();
  options.sender = [handed](StopFlag& stop, const SenderInput& input) {
    handed->set_value(input);
    stop.WaitFor(std::chrono::hours(1));
  };
  MailServer server(options);
  ASSERT_EQ(server.Start(), StartResult::Started);
  ASSERT_EQ(server.WaitUntilReady(), StartResult::Started);
  SenderInput input = handed->get_future().get();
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
  settings.startThread = [accepted, first = std::make_shared<std::atomic<bool>>(true)](ConnectionRegistry& registry,
                                                                                       std::function<void()> body) {
    if (!first->exchange(false)) return registry.StartThread(std::move(body));
    return registry.StartThread([accepted, body = std::move(body)] {
      accepted->set_value();
      std::this_thread::sleep_for(300ms);
      body();
    });
  };
  StartServer(settings);
  auto late = std::make_unique<test::TcpClient>("127.0.0.1", m_server->port());
  accepted->get_future().wait();
  EXPECT_EQ(Counts().live, 1);
  EXPECT_TRUE(m_server->Stop());
  EXPECT_EQ(Counts().live, 0);
  EXPECT_EQ(Counts().endedFromOutside, 1);  // ended by the stop as it registered
  EXPECT_EQ(late->ReadLine().substr(0, 4), "220 ");
  EXPECT_TRUE(late->WaitClosed(2000));
}

TEST_F(MailServerTest, UnreadableCurrentFolderCreatesNothing) {
  std::filesystem::path gone = temp() / "gone";
  std::filesystem::create_directory(gone);
  const bool rootHadSpool = std::filesystem::exists("/s_spool") || std::filesystem::exists("/r_spool");
  const std::filesystem::path before = std::filesystem::current_path();
  ASSERT_EQ(::chdir(gone.c_str()), 0);
  std::filesystem::remove(gone);
  ServerOptions options;
  options.port = 0;
  MailServer server(options);
  StartResult result = server.Start();
  ASSERT_EQ(::chdir(before.c_str()), 0);
  EXPECT_EQ(result, StartResult::StartFolderUnreadable);
  EXPECT_EQ(server.WaitUntilReady(), StartResult::ListenFailed);  // no thread was started
  if (!rootHadSpool) {
    EXPECT_FALSE(std::filesystem::exists("/s_spool"));
    EXPECT_FALSE(std::filesystem::exists("/r_spool"));
  }
  EXPECT_TRUE(std::filesystem::is_empty(temp()));
  EXPECT_EQ(StartFolderErrorMessage(), "Zelko Mail Server Error: cannot read the current folder");
}

// Whoever may write into the working folder may read or replace every
// message: a folder of another user, or one that others may write, is
// refused before anything is made in it.
TEST_F(MailServerTest, AnUnsafeStartFolderIsRefused) {
  namespace fs = std::filesystem;
  fs::path folder = temp() / "shared";
  fs::create_directory(folder);
  ServerOptions options;
  options.port = 0;
  options.startFolder = folder.string();
  for (fs::perms mode : {fs::perms::owner_all | fs::perms::group_write, fs::perms::owner_all | fs::perms::others_all}) {
    fs::permissions(folder, mode);
    MailServer server(options);
    EXPECT_EQ(server.Start(), StartResult::StartFolderUnsafe);
    EXPECT_TRUE(fs::is_empty(folder));
  }
  EXPECT_EQ(UnsafeFolderReason(folder.string()), "other users may write into it");
  EXPECT_EQ(StartFolderUnsafeMessage("/srv/mail", "it belongs to another user"),
            "Zelko Mail Server Error: the working folder /srv/mail is not safe: it belongs to another user");
  EXPECT_EQ(UnsafeFolderReason("/"), "it is the root folder");
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_exec);
  EXPECT_EQ(UnsafeFolderReason(folder.string()), "");
}

// The sweep of tmp at the start removes only what a run of the server left:
// plain files of its user whose names it makes. A link is never followed,
// another user's file and a name it never makes stay.
TEST_F(MailServerTest, TheSweepRemovesOnlyItsOwn) {
  namespace fs = std::filesystem;
  const fs::path tmp = temp() / "tmp";
  const fs::path outside = temp() / "outside";
  fs::create_directories(tmp);
  fs::create_directories(outside);
  fs::permissions(tmp, fs::perms::owner_all);
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
  auto leave = [&](const fs::path& path, const char* bytes) {
    test::WriteFile(path, bytes);
    fs::last_write_time(path, old);
  };
  leave(tmp / "4711ul7s80.16i41", "a killed run's message");
  leave(tmp / "ccA1b2C3.s", "a compiler's file");
  leave(tmp / "notes.txt", "someone's notes");
  leave(outside / "target", "kept");
  fs::create_symlink(outside / "target", tmp / "4712ul7s80.16i42");
  leave(tmp / "4713ul7s80.16i43", "another user's file");
  ASSERT_EQ(::lchown((tmp / "4713ul7s80.16i43").c_str(), 65534, 65534), 0);  // nobody (the tests run as root)
  StartServer();
  EXPECT_FALSE(fs::exists(tmp / "4711ul7s80.16i41"));
  EXPECT_TRUE(fs::exists(tmp / "ccA1b2C3.s"));
  EXPECT_TRUE(fs::exists(tmp / "notes.txt"));
  EXPECT_TRUE(fs::is_symlink(tmp / "4712ul7s80.16i42"));
  EXPECT_EQ(test::ReadFile(outside / "target"), "kept");
  EXPECT_TRUE(fs::exists(tmp / "4713ul7s80.16i43"));
  const struct {
    const char* name;
    bool received;
  } names[] = {{"1234ul7s80.16i41", true}, {"1ul7s80.1", true},  {"ccA1b2C3.s", false},        {"123.o", false},
               {"1234ul7s80", false},      {".1234a.b1", false}, {"1234ul7s80.16i.41", false}, {"12ABC.1", false},
               {"1234ul7s80.16iz", false}};
  for (const auto& c : names) EXPECT_EQ(IsReceivedFileName(c.name), c.received) << c.name;
}

// tmp must be a real folder of the server's user that only it may enter;
// anything else is refused at the start, named, before a file is touched.
// So is a working folder that is the root folder or the user's home.
TEST_F(MailServerTest, AReceiveFolderThatIsNotOursAloneIsRefused) {
  namespace fs = std::filesystem;
  const fs::path outside = temp() / "outside";
  fs::create_directories(outside);
  test::WriteFile(outside / "4711ul7s80.16i41", "not ours to remove");
  fs::last_write_time(outside / "4711ul7s80.16i41", fs::file_time_type::clock::now() - std::chrono::hours(24));
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string reason;
  };
  const Case cases[] = {
      {"a link", [&](const fs::path& tmp) { fs::create_directory_symlink(outside, tmp); }, "it is not a folder"},
      {"a file", [](const fs::path& tmp) { test::WriteFile(tmp, ""); }, "it is not a folder"},
      {"open to others",
       [](const fs::path& tmp) {
         fs::create_directory(tmp);
         fs::permissions(tmp, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
       },
       "its mode is 0750, not 0700"},
      {"another user's",
       [](const fs::path& tmp) {
         fs::create_directory(tmp);
         fs::permissions(tmp, fs::perms::owner_all);
         ASSERT_EQ(::chown(tmp.c_str(), 65534, 65534), 0);
       },
       "it belongs to another user"},
  };
  for (const Case& c : cases) {
    const fs::path start = temp() / c.name;
    fs::create_directory(start);
    fs::permissions(start, fs::perms::owner_all);
    c.make(start / "tmp");
    ServerOptions options;
    options.port = 0;
    options.startFolder = start.string();
    MailServer server(options);
    EXPECT_EQ(server.Start(), StartResult::ReceiveFolderUnsafe) << c.name;
    EXPECT_EQ(UnsafeReceiveFolderReason((start / "tmp").string()), c.reason) << c.name;
    EXPECT_FALSE(fs::exists(start / "s_spool")) << c.name;
    EXPECT_TRUE(fs::exists(outside / "4711ul7s80.16i41")) << c.name;
  }
  EXPECT_EQ(ReceiveFolderUnsafeMessage("/srv/mail/tmp", "it is not a folder"),
            "Zelko Mail Server Error: the receive folder /srv/mail/tmp is not safe: it is not a folder");

  test::ScopedEnv home("HOME", temp().string());
  fs::permissions(temp(), fs::perms::owner_all);
  EXPECT_EQ(UnsafeFolderReason(temp().string()), "it is the home folder of its user");
  EXPECT_EQ(UnsafeFolderReason(temp().string() + "/"), "it is the home folder of its user");
  for (const char* start : {"/", "//"}) {
    ServerOptions options;
    options.port = 0;
    options.startFolder = start;
    MailServer server(options);
    EXPECT_EQ(server.Start(), StartResult::StartFolderUnsafe) << start;
  }
}

TEST(MailPortFromEnvironmentTest, ReadsZelkomailPortAndRefusesTheRest) {
  struct Case {
    const char* value;
    std::optional<int> port;
  };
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
  test::ScopedEnv port("ZELKOMAIL_PORT", std::nullopt);
  for (const Case& c : cases) {
    if (c.value)
      port.Set(c.value);
    else
      port.Unset();
    EXPECT_EQ(MailPortFromEnvironment(), c.port) << (c.value ? c.value : "unset");
  }
  EXPECT_EQ(BadPortMessage("abc"), "ZELKOMAIL_PORT is not a port number (1-65535): \"abc\"");
}

TEST(StopSignalsTest, TakesASignalSentToTheBlockingThread) {
  // On a thread of its own, so the test program's mask stays as it is.
  std::thread waiter([] {
    StopSignals signals;
    ASSERT_EQ(signals.Block(), 0);
    ASSERT_EQ(::pthread_kill(::pthread_self(), SIGTERM), 0);
    int error = -1;
    EXPECT_EQ(signals.Wait(error), SIGTERM);
    EXPECT_EQ(error, 0);
  });
  waiter.join();
}

}  // namespace
}  // namespace zelko::mail::server_test
