// One delivery attempt against a scripted exchanger on the loopback address:
// what reaches the peer, the log line of each refusal, how the try count
// moves, and the hand-over to a report.
#include "mailserver/delivery/delivery_mail.h"

#include "delivery_fixture.h"
#include "mailserver/delivery/client_dialogue.h"

namespace zelko::mail::delivery_test {
namespace {

class DeliveryMailTest : public DeliveryFixture {};

// An attempt only tells what came of it: whatever that is, the spool is
// byte for byte as before until SettleAttempt applies it.
TEST_F(DeliveryMailTest, AnAttemptChangesNoFile) {
  using Kind = AttemptOutcome::Kind;
  struct Case {
    const char* what;
    std::vector<std::string> script;  // the exchanger's replies; none: no exchanger
    std::string rcpt;
    std::int32_t tries;
    Kind kind;
  };
  const Case cases[] = {
      {"delivered", kAccepting, "bob@remote.test", 0, Kind::Delivered},
      {"deferred by a 4xx", {"220 a\r\n", "250 b\r\n", "450 busy\r\n"}, "bob@remote.test", 2, Kind::Deferred},
      {"refused by a 5xx", {"220 a\r\n", "250 b\r\n", "550 no\r\n"}, "bob@remote.test", 2, Kind::Refused},
      {"no connection", {}, "bob@remote.test", 2, Kind::Deferred},
      {"no such name", {}, "bob@nowhere.test", 2, Kind::Deferred},
      {"no address", {}, "bob", 2, Kind::NotAttempted},
      {"tries used up", {}, "bob@remote.test", 10, Kind::GiveUp},
      {"a report's tries used up", {}, "alice@remote.test", -5, Kind::ReportUsedUp},
  };
  for (const Case& c : cases) {
    std::optional<ScriptedExchanger> peer;
    if (!c.script.empty()) peer.emplace(c.script);
    std::uint16_t port = peer ? peer->port() : static_cast<std::uint16_t>(test::UnusedPort());
    TryRecord record = Queue(c.rcpt, c.tries, kMessage, "m" + std::to_string(&c - cases));
    const auto before = Snapshot(m_spool);
    AttemptControl control;
    AttemptOutcome outcome = DeliveryMail(record, Settings(port), control);
    EXPECT_EQ(outcome.kind, c.kind) << c.what;
    EXPECT_EQ(Snapshot(m_spool), before) << c.what;
    EXPECT_EQ(SettleAttempt(record, std::move(outcome), Settings(port), control), c.kind == Kind::NotAttempted ? 0 : 1)
        << c.what;
    EXPECT_NE(Snapshot(m_spool), before) << c.what;
  }
}

TEST_F(DeliveryMailTest, DeliveredMessageReachesThePeerOnceAndItsFilesGo) {
  struct Case {
    std::string body;
    std::string onTheWire;
  };
  const Case cases[] = {
      {kMessage, kMessage},                                               // stored with its end marker: sent once
      {"Subject: x\r\n\r\nbody\r\n", "Subject: x\r\n\r\nbody\r\n.\r\n"},  // end added
      // Bare line ends never reach the peer, nor a second message behind them.
      {"a\r\nb\n.\nMAIL FROM:<x@y.test>\r\n.\r\n", "a\r\nb\r\n..\r\nMAIL FROM:<x@y.test>\r\n.\r\n"},
      {"a\r\n.\r\nMAIL FROM:<x@y.test>\r\n.\r\n", "a\r\n.\r\n"},
  };
  for (const Case& c : cases) {
    ScriptedExchanger peer(kAccepting);
    TryRecord record = Queue("bob@remote.test", 0, c.body);
    AttemptControl control;
    EXPECT_EQ(DeliverAndSettle(record, Settings(peer.port()), control), 1);
    EXPECT_EQ(peer.Received(),
              "HELO mail.zelko.test\r\nMAIL FROM: <alice@zelko.test>\r\n"
              "RCPT TO: <bob@remote.test>\r\nDATA\r\n" +
                  c.onTheWire + "QUIT\r\n");
    EXPECT_FALSE(fs::exists(record.file));
    EXPECT_FALSE(fs::exists(record.file + ".try"));
    EXPECT_FALSE(fs::exists(record.file + ".log"));
  }
}

TEST_F(DeliveryMailTest, TemporaryRefusalsAreFailedAttemptsWithTheirLogLine) {
  struct Case {
    std::vector<std::string> script;
    std::string logLine;
  };
  const Case cases[] = {
      {{"421 busy\r\n", "250 x\r\n"}, "Server not Service : 421 busy\r\n"},
      {{"220 a\r\n", "250 b\r\n", "250 c\r\n", "450 4.2.0 Mailbox busy\r\n"},
       "RCPT TO failed : 450 4.2.0 Mailbox busy\r\n"},
      {{"220 a\r\n", "250 b\r\n", "250 c\r\n", "250 d\r\n", "451 4.3.0 Try again later\r\n"},
       "DATA command error : 451 4.3.0 Try again later\r\n"},
      {{"220 a\r\n", "250 b\r\n", "250 c\r\n", "250 d\r\n", "354 e\r\n", "452 4.3.1 Full\r\n", "221 f\r\n"},
       "Message not accepted : 452 4.3.1 Full\r\n"},
      {{"220 a\r\n", ""}, "Socket recv error(zero buffer recv)"},
  };
  for (const Case& c : cases) {
    ScriptedExchanger peer(c.script);
    TryRecord record = Queue("bob@remote.test", 3);
    AttemptControl control;
    const std::string now = *NowStamp(m_clock);
    EXPECT_EQ(DeliverAndSettle(record, Settings(peer.port()), control), 1);
    std::optional<TryRecord> written = ReadTryFile(record.file + ".try");
    ASSERT_TRUE(written) << c.logLine;
    EXPECT_EQ(written->tryCount, 4);
    EXPECT_EQ(Log(record), "\xA1\xB7" + c.logLine + "\r\n[" + now +
                               "] : Mail Send failed. (socket error or local error supposed)\n");
    EXPECT_TRUE(fs::exists(record.file));
    fs::remove(record.file + ".log");
  }
}

// A 5xx reply at any step returns the message to its sender at once, with
// the refusal in the report; a report refused so is dropped.
TEST_F(DeliveryMailTest, PermanentRefusalsReturnTheMessageAtOnce) {
  struct Case {
    std::vector<std::string> script;
    std::string logLine;
  };
  const Case cases[] = {
      {{"554 5.7.1 Go away\r\n", "250 x\r\n"}, "Server not Service : 554 5.7.1 Go away"},
      {{"220 a\r\n", "501 5.5.4 Bad HELO\r\n"}, "501 5.5.4 Bad HELO"},
      {{"220 a\r\n", "250 b\r\n", "553 5.1.8 Bad sender\r\n"}, "553 5.1.8 Bad sender"},
      {{"220 a\r\n", "250 b\r\n", "250 c\r\n", "550 5.1.1 No such user here\r\n"},
       "RCPT TO failed : 550 5.1.1 No such user here"},
      {{"220 a\r\n", "250 b\r\n", "250 c\r\n", "250 d\r\n", "554 5.3.4 No data\r\n"},
       "DATA command error : 554 5.3.4 No data"},
      {{"220 a\r\n", "250 b\r\n", "250 c\r\n", "250 d\r\n", "354 e\r\n", "554 5.7.1 Rejected\r\n", "221 f\r\n"},
       "Message not accepted : 554 5.7.1 Rejected"},
  };
  for (const Case& c : cases) {
    ScriptedExchanger peer(c.script);
    TryRecord record = Queue("bob@remote.test", 3);
    const std::string message = record.file;
    AttemptControl control;
    EXPECT_EQ(DeliverAndSettle(record, Settings(peer.port()), control), 1) << c.logLine;
    EXPECT_FALSE(fs::exists(message)) << c.logLine;
    // The report waits in the spool: its first attempt found no exchanger
    // for zelko.test.
    std::vector<TryRecord> queued;
    for (const auto& entry : fs::directory_iterator(m_spool))
      if (entry.path().extension() == ".try") queued.push_back(*ReadTryFile(entry.path().string()));
    ASSERT_EQ(queued.size(), 1u) << c.logLine;
    EXPECT_EQ(queued[0].tryCount, -2);
    EXPECT_EQ(queued[0].rcpt, "alice@zelko.test");
    EXPECT_EQ(queued[0].from, "postmaster@mail.zelko.test");
    EXPECT_NE(ReadFile(queued[0].file).find(c.logLine), std::string::npos) << c.logLine;
    RemoveQueuedMessage(queued[0].file);
  }
  ScriptedExchanger peer({"220 a\r\n", "250 b\r\n", "250 c\r\n", "550 5.1.1 No such user here\r\n"});
  TryRecord report = Queue("alice@remote.test", -1);
  EXPECT_EQ(DeliverAndSettle(report, Settings(peer.port()), m_control), 1);
  for (const auto& entry : fs::recursive_directory_iterator(m_spool))
    if (!entry.is_directory()) ADD_FAILURE() << entry.path() << " left";
}

// A message given up becomes a report that is attempted at once. While
// that attempt runs (held here before the exchanger greets it), the report
// is queued in try_backup only: a scanner pass finds nothing to start, so
// the report has exactly one attempt at a time.
TEST_F(DeliveryMailTest, TheReportOfAGivenUpMessageHasOneAttemptAtATime) {
  m_resolver.Add("zelko.test", HostEntry{"zelko.test", {inet_addr("127.0.0.1")}});
  std::promise<void> reportConnected;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const ScriptedExchanger::Script refusing = {"220 a\r\n", "250 b\r\n", "250 c\r\n", "550 5.1.1 No such user\r\n"};
  ScriptedExchanger peer({refusing, kAccepting}, [&](std::size_t session) {
    if (session != 1) return;
    reportConnected.set_value();
    released.wait();
  });
  SenderSettings settings{m_spool, m_spool / "try_backup", Settings(peer.port()), 60s};
  OutboundSpool scanner(settings);

  TryRecord record = Queue("bob@remote.test", 3);
  std::future<int> attempt = std::async(std::launch::async, [&] {
    AttemptControl control;
    return DeliverAndSettle(record, settings.delivery, control);
  });
  reportConnected.get_future().wait();
  EXPECT_TRUE(Listed(m_spool, ".try").empty());
  EXPECT_EQ(Listed(m_spool / "try_backup", ".try").size(), 1u);  // restored after a crash
  EXPECT_EQ(scanner.ScanOnce([] { return false; }), 0);
  release.set_value();
  EXPECT_EQ(attempt.get(), 1);

  const std::string& received = peer.Received();
  EXPECT_NE(received.find("RCPT TO: <alice@zelko.test>"), std::string::npos) << received;
  EXPECT_EQ(received.find("RCPT TO: <alice@zelko.test>"), received.rfind("RCPT TO: <alice@zelko.test>"));
  for (const auto& entry : fs::recursive_directory_iterator(m_spool))
    if (!entry.is_directory()) ADD_FAILURE() << entry.path() << " left";
}

// The report of a message given up whose sender is a user of this machine
// goes into the sender's mail folder (the hook routing gives), never over
// SMTP; its files then leave the spool.
TEST_F(DeliveryMailTest, TheReportToALocalSenderIsDeliveredLocally) {
  ScriptedExchanger peer({"220 a\r\n", "250 b\r\n", "250 c\r\n", "550 5.1.1 No such user\r\n"});
  DeliverySettings settings = Settings(peer.port());
  std::vector<std::string> delivered;
  settings.deliverLocally = [&delivered](const TryRecord& report) {
    EXPECT_EQ(report.rcpt, "alice@zelko.test");
    EXPECT_EQ(report.tryCount, -1);
    delivered.push_back(ReadFile(report.file));
    return true;
  };
  TryRecord record = Queue("bob@remote.test", 3);
  AttemptControl control;
  EXPECT_EQ(DeliverAndSettle(record, settings, control), 1);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_NE(delivered[0].find("RCPT TO failed : 550 5.1.1 No such user"), std::string::npos) << delivered[0];
  for (const auto& entry : fs::recursive_directory_iterator(m_spool))
    if (!entry.is_directory()) ADD_FAILURE() << entry.path() << " left";
}

// When no report can be made (here every name it could take is taken), the
// message itself goes back to its sender at once, from the postmaster,
// instead of waiting to be given up again at every pass.
TEST_F(DeliveryMailTest, WithoutAReportTheMessageItselfGoesBack) {
  m_resolver.Add("zelko.test", HostEntry{"zelko.test", {inet_addr("127.0.0.1")}});
  ScopedStampSources fixed{StampSources{nullptr, [] { return 5L; }, [] { return 9; }}};
  const std::string taken = *MakeStamp(m_clock);  // the only name a report could get
  ScriptedExchanger peer(kAccepting);
  TryRecord record = Queue("bob@remote.test", kGiveUpTryCount, kMessage, taken);
  AttemptControl control;
  EXPECT_EQ(DeliverAndSettle(record, Settings(peer.port()), control), 1);
  EXPECT_EQ(peer.Received(),
            "HELO mail.zelko.test\r\nMAIL FROM: <postmaster@mail.zelko.test>\r\n"
            "RCPT TO: <alice@zelko.test>\r\nDATA\r\n" +
                kMessage + "QUIT\r\n");
  for (const auto& entry : fs::recursive_directory_iterator(m_spool))
    if (!entry.is_directory()) ADD_FAILURE() << entry.path() << " left";
}

// The retry file of a failed attempt carries the time of the next one.
TEST_F(DeliveryMailTest, FailedAttemptsAreDueAfterTheirDelay) {
  struct Case {
    std::int32_t before;
    int minutes;
  };
  const Case cases[] = {{0, 5}, {1, 10}, {2, 20}, {3, 40}, {5, 160}, {6, 240}, {8, 240}, {-1, 10}, {-2, 30}, {-3, 60}};
  // Counts 8 and 9 try the domain itself and "mail." in front of it.
  m_resolver.Add("remote.test", HostEntry{"remote.test", {inet_addr("127.0.0.1")}});
  m_resolver.Add("mail.remote.test", HostEntry{"mail.remote.test", {inet_addr("127.0.0.1")}});
  for (const Case& c : cases) {
    ScriptedExchanger peer({"421 busy\r\n", "250 x\r\n"});
    TryRecord record = Queue("bob@remote.test", c.before);
    AttemptControl control;
    const std::time_t now = *m_clock.Now();
    EXPECT_EQ(DeliverAndSettle(record, Settings(peer.port()), control), 1);
    std::optional<TryRecord> written = ReadTryFile(record.file + ".try");
    ASSERT_TRUE(written) << c.before;
    EXPECT_EQ(written->tryCount, StepTryCount(c.before));
    EXPECT_NEAR(static_cast<double>(StampTime(written->time) - now), c.minutes * 60.0, 1.0) << c.before;
    EXPECT_FALSE(IsDue(*written, m_clock)) << c.before;
    RemoveQueuedMessage(record.file);
  }
  // The last failure waits for nothing: the tenth of a message gives it up
  // at once (its report's first attempt finds no exchanger: -2), the fourth
  // of a report drops it.
  for (std::int32_t before : {9, -4}) {
    ScriptedExchanger peer({"421 busy\r\n", "250 x\r\n"});
    TryRecord record = Queue("bob@remote.test", before);
    const std::string message = record.file;
    AttemptControl control;
    EXPECT_EQ(DeliverAndSettle(record, Settings(peer.port()), control), 1);
    EXPECT_FALSE(fs::exists(message)) << before;
    EXPECT_FALSE(fs::exists(message + ".try")) << before;
    std::vector<std::string> waiting = Listed(m_spool, ".try");
    ASSERT_EQ(waiting.size(), before > 0 ? 1u : 0u) << before;
    if (before > 0) {
      EXPECT_EQ(ReadTryFile((m_spool / waiting[0]).string())->tryCount, -2);
      EXPECT_NE(ReadFile(record.file).find("RCPT TO : bob@remote.test"), std::string::npos);
      RemoveQueuedMessage(record.file);
    }
  }
}

TEST_F(DeliveryMailTest, ConnectionRefusedAndProblemsBeforeTheDialogue) {
  std::uint16_t closedPort = static_cast<std::uint16_t>(test::UnusedPort());
  TryRecord record = Queue("bob@remote.test");
  EXPECT_EQ(DeliverAndSettle(record, Settings(closedPort), m_control), 1);
  EXPECT_NE(Log(record).find("\xA1\xB7"
                             "Connect failed (mx.remote.test) : Server no Response.\r\n"),
            std::string::npos);
  EXPECT_EQ(ReadTryFile(record.file + ".try")->tryCount, 1);

  struct Case {
    std::string rcpt;
    std::string logLine;
  };
  const Case cases[] = {
      {"bob", "Local Processing Error(bad e-mail address) : DeliveryMail: Ln 170"},
      {"bob@[]", "Local Processing Error(token error) : DeliveryMail: Ln 176"},
      {"bob@nowhere.test", "gethostbyname failed(nowhere.test)"},
  };
  for (const Case& c : cases) {
    TryRecord other = Queue(c.rcpt, 2);
    fs::remove(other.file + ".log");
    AttemptControl control;
    const bool attempted = c.rcpt == "bob@nowhere.test";  // the lookup failed: an attempt
    const std::string now = *NowStamp(m_clock);
    EXPECT_EQ(DeliverAndSettle(other, Settings(closedPort), control), attempted ? 1 : 0) << c.rcpt;
    EXPECT_EQ(Log(other),
              "\xA1\xB7" + c.logLine + "\r\n" + (attempted ? "" : "[" + now + "] : Local Processing Error\n"))
        << c.rcpt;
    EXPECT_EQ(ReadTryFile(other.file + ".try")->tryCount, 3) << c.rcpt;  // stepped once
  }
}

TEST_F(DeliveryMailTest, AddressLiteralsAndCountsEightAndNineChooseTheirTarget) {
  ScriptedExchanger literal(kAccepting);
  TryRecord record = Queue("bob@[127.0.0.1]");
  EXPECT_EQ(DeliverAndSettle(record, Settings(literal.port()), m_control), 1);
  EXPECT_FALSE(fs::exists(record.file));

  // The later attempts' fallbacks are for a domain without MX records; one
  // with them keeps its exchanger.
  m_resolver.Add("plain.test", HostEntry{"plain.test", {inet_addr("127.0.0.1")}});
  m_resolver.Add("mail.plain.test", HostEntry{"mail.plain.test", {inet_addr("127.0.0.1")}});
  struct Case {
    const char* rcpt;
    int count;
    const char* target;
  };
  const Case cases[] = {
      {"bob@plain.test", 7, "plain.test"},      {"bob@plain.test", 8, "plain.test"},
      {"bob@plain.test", 9, "mail.plain.test"}, {"bob@remote.test", 8, "mx.remote.test"},
      {"bob@remote.test", 9, "mx.remote.test"},
  };
  for (const Case& c : cases) {
    std::uint16_t closedPort = static_cast<std::uint16_t>(test::UnusedPort());
    TryRecord attempt = Queue(c.rcpt, c.count);
    AttemptControl control;
    DeliverAndSettle(attempt, Settings(closedPort), control);
    // The tenth failure gave the message up: its log is in the report.
    std::string logged = c.count == 9 ? ReadFile(attempt.file) : Log(attempt);
    EXPECT_NE(logged.find("Connect failed (" + std::string(c.target) + ")"), std::string::npos)
        << c.rcpt << " " << c.count << ": " << logged;
    RemoveQueuedMessage(attempt.file);
  }
}

TEST_F(DeliveryMailTest, TheWatchdogsClaimKeepsALateAttemptFromWriting) {
  ScriptedExchanger peer({"554 no\r\n", "250 x\r\n"});
  TryRecord record = Queue("bob@remote.test", 1);
  ASSERT_TRUE(m_control.Claim(AttemptControl::Side::Watchdog));
  EXPECT_EQ(DeliverAndSettle(record, Settings(peer.port()), m_control), 1);
  EXPECT_EQ(ReadTryFile(record.file + ".try")->tryCount, 1);  // as queued
  EXPECT_EQ(Log(record), "");
}

// Unpaced, a delivered message's connection is kept for the exchanger's
// next message: RSET, then MAIL FROM; the goodbye comes when the cache lets
// it go. A kept connection that the exchanger dropped costs no message (the
// attempt opens its own), and a refusal on it is that message's only.
TEST_F(DeliveryMailTest, AKeptConnectionCarriesTheNextMessage) {
  const std::string first =
      "HELO mail.zelko.test\r\nMAIL FROM: <alice@zelko.test>\r\nRCPT TO: <bob@remote.test>\r\n"
      "DATA\r\n" +
      kMessage;
  const std::string again =
      "RSET\r\nMAIL FROM: <alice@zelko.test>\r\nRCPT TO: <carol@remote.test>\r\nDATA\r\n" + kMessage;
  const std::vector<std::string> accept = {"220 a\r\n", "250 b\r\n", "250 c\r\n",
                                           "250 d\r\n", "354 e\r\n", "250 queued\r\n"};
  auto then = [](std::vector<std::string> script, std::vector<std::string> more) {
    script.insert(script.end(), more.begin(), more.end());
    return script;
  };
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> sessions;
    AttemptOutcome::Kind second;
    std::string received;
    std::size_t parked;  // after the second message
  };
  const Case cases[] = {
      {"kept",
       {then(accept, {"250 reset\r\n", "250 c\r\n", "250 d\r\n", "354 e\r\n", "250 queued\r\n", "221 bye\r\n"})},
       AttemptOutcome::Kind::Delivered,
       first + again + "QUIT\r\n",
       1},
      {"dropped by the exchanger",
       {then(accept, {""}), then(accept, {"221 bye\r\n"})},
       AttemptOutcome::Kind::Delivered,
       first + "RSET\r\n" +
           "HELO mail.zelko.test\r\nMAIL FROM: <alice@zelko.test>\r\nRCPT TO: <carol@remote.test>\r\n"
           "DATA\r\n" +
           kMessage + "QUIT\r\n",
       1},
      {"RSET refused on it",
       {then(accept, {"421 closing\r\n"}), then(accept, {"221 bye\r\n"})},
       AttemptOutcome::Kind::Delivered,
       first + "RSET\r\n" +
           "HELO mail.zelko.test\r\nMAIL FROM: <alice@zelko.test>\r\nRCPT TO: <carol@remote.test>\r\n"
           "DATA\r\n" +
           kMessage + "QUIT\r\n",
       1},
      {"refused on it",
       {then(accept, {"250 reset\r\n", "451 not now\r\n"})},
       AttemptOutcome::Kind::Deferred,
       first + "RSET\r\nMAIL FROM: <alice@zelko.test>\r\n",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedExchanger peer(c.sessions, nullptr);
    DeliverySettings settings = Settings(peer.port());
    settings.mailLog = (temp() / "zelkomail.log").string();
    settings.connections = std::make_shared<ConnectionCache>(m_clock);
    TryRecord one = Queue("bob@remote.test", 0, kMessage, "one");
    TryRecord two = Queue("carol@remote.test", 0, kMessage, "two");
    AttemptControl first, second;
    EXPECT_EQ(DeliverAndSettle(one, settings, first), 1);
    EXPECT_FALSE(fs::exists(one.file));
    EXPECT_EQ(settings.connections->ParkedCount(), 1u);
    AttemptOutcome outcome = DeliveryMail(two, settings, second);
    EXPECT_EQ(outcome.kind, c.second);
    SettleAttempt(two, std::move(outcome), settings, second);
    EXPECT_EQ(fs::exists(two.file), c.second != AttemptOutcome::Kind::Delivered);
    EXPECT_EQ(settings.connections->ParkedCount(), c.parked);
    settings.connections.reset();  // the goodbye
    EXPECT_EQ(peer.Received(), c.received);
    const std::string log = ReadFile(temp() / "zelkomail.log");
    EXPECT_NE(log.find(" conn_use=1 "), std::string::npos) << log;
    EXPECT_EQ(log.find(" conn_use=2 ") != std::string::npos, std::string(c.what) == "kept") << log;
    fs::remove(temp() / "zelkomail.log");
  }
}

}  // namespace
}  // namespace zelko::mail::delivery_test

namespace zelko::mail::delivery_test {
namespace {

class RelayDeliveryTest : public DeliveryFixture {};

// With a relay host every remote message goes to it, whatever its domain
// (no exchanger is asked); a relay without STARTTLS hears EHLO and nothing
// more, and the message is deferred, not returned; a relay that cannot be
// used defers without connecting.
TEST_F(RelayDeliveryTest, EveryMessageGoesToTheRelayOverTlsOrNotAtAll) {
  m_resolver.Add("relay.test", HostEntry{"relay.test", {inet_addr("127.0.0.1")}});
  for (const char* rcpt : {"bob@remote.test", "bob@[127.0.0.2]", "carol@elsewhere.test"}) {
    ScriptedExchanger relay({"220 relay.test ESMTP\r\n", "250-relay.test\r\n250 AUTH PLAIN LOGIN\r\n", ""});
    DeliverySettings settings = Settings(25);
    settings.lookupMx = [](std::string_view domain) {
      ADD_FAILURE() << "an exchanger was asked for " << domain;
      return Exchangers::None();
    };
    auto host = std::make_shared<RelayHost>();
    host->setting = RelaySetting{"relay.test", relay.port(), "alice", ""};
    host->password = "s3cret";
    std::string error;
    host->tls = MakeVerifyingClientContext("", error);
    settings.relay = host;
    TryRecord record = Queue(rcpt);
    AttemptControl control;
    EXPECT_EQ(DeliverAndSettle(record, settings, control), 1) << rcpt;
    EXPECT_EQ(relay.Received(), "EHLO mail.zelko.test\r\n") << rcpt;
    EXPECT_NE(Log(record).find(std::string(kRelayNoStartTlsText)), std::string::npos) << Log(record);
    EXPECT_EQ(ReadTryFile(record.file + ".try")->tryCount, 1) << rcpt;  // deferred, not given up
    fs::remove(record.file + ".log");
  }

  DeliverySettings settings = Settings(25);
  auto broken = std::make_shared<RelayHost>();
  broken->setting = RelaySetting{"relay.test", 587, "alice", ""};
  broken->problem = "cannot read the certificates of /nowhere/ca.pem";
  settings.relay = broken;
  TryRecord record = Queue("bob@remote.test");
  AttemptControl control;
  EXPECT_EQ(DeliverAndSettle(record, settings, control), 1);
  EXPECT_NE(Log(record).find("relay not usable: cannot read the certificates of /nowhere/ca.pem"), std::string::npos)
      << Log(record);
  EXPECT_EQ(ReadTryFile(record.file + ".try")->tryCount, 1);
}

}  // namespace
}  // namespace zelko::mail::delivery_test
