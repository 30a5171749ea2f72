// One delivery attempt against a scripted exchanger on the loopback address:
// what reaches the peer, the log line of each refusal, how the try count
// moves, and the hand-over to a report. The scanner's passes over a spool
// show the try counts of a name that never resolves, down to the dropped
// report.
#include "mailserver/delivery/delivery_mail.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "mailserver/delivery/outbound_spool.h"
#include "mailserver/delivery/return_mail.h"
#include "mailserver/queue/retry_schedule.h"
#include "mailserver/queue/try_file.h"
#include "mailserver/text/stamps.h"
#include "platform/clock.h"
#include "platform/resolver.h"
#include "platform/unique_fd.h"
#include "tests/support/local_date.h"
#include "tests/support/tcp.h"
#include "tests/support/temp_dir.h"

namespace zelko::mail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ReadFile;
using test::WriteFile;

const std::string kMessage = "From: alice@zelko.test\r\nTo: bob@remote.test\r\nSubject: hi\r\n\r\nbody\r\n.\r\n";

// Accepts one connection and answers each command with the next reply of
// its script; "" closes the connection at that point. Keeps what arrived.
// With several scripts, one connection after another gets the next one;
// `beforeSession` runs after each accept, before the greeting.
class ScriptedExchanger {
 public:
  using Script = std::vector<std::string>;
  explicit ScriptedExchanger(Script script) : ScriptedExchanger(std::vector<Script>{std::move(script)}, nullptr) {}
  ScriptedExchanger(std::vector<Script> sessions, std::function<void(std::size_t)> beforeSession)
      : m_listener("127.0.0.1"), m_thread([this, sessions, beforeSession] {
          for (std::size_t i = 0; i < sessions.size(); ++i) {
            UniqueFd peer(::accept(m_listener.fd(), nullptr, nullptr));
            if (!peer.valid()) return;
            if (beforeSession) beforeSession(i);
            Serve(peer.get(), sessions[i]);
          }
        }) {}
  ~ScriptedExchanger() {
    ::shutdown(m_listener.fd(), SHUT_RDWR);
    m_thread.join();
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(m_listener.port()); }
  const std::string& Received() {
    m_thread.join();
    m_thread = std::thread([] {});
    return m_received;
  }

 private:
  void Serve(int peer, const Script& script) {
    for (std::size_t i = 0; i < script.size(); ++i) {
      if (script[i].empty()) return;
      if (::send(peer, script[i].data(), script[i].size(), MSG_NOSIGNAL) < 0) return;
      if (i + 1 < script.size() && !ReadCommand(peer)) return;
    }
  }
  // Reads up to a line end, or a whole message up to its end marker.
  bool ReadCommand(int fd) {
    std::size_t start = m_received.size();
    char c;
    while (::recv(fd, &c, 1, 0) == 1) {
      m_received += c;
      std::string_view got(m_received);
      got.remove_prefix(start);
      bool inData = m_inData;
      if (!inData && got.ends_with("\r\n")) {
        m_inData = got == "DATA\r\n";
        return true;
      }
      if (inData && got.ends_with("\r\n.\r\n")) {
        m_inData = false;
        return true;
      }
    }
    return false;
  }

  test::TcpListener m_listener;
  std::string m_received;
  bool m_inData = false;
  std::thread m_thread;
};

// The moment a "%d%02d%02d%d%02d%02d%02d" stamp names, in local time.
std::time_t StampTime(const std::string& stamp) {
  auto field = [&](size_t at, size_t length) { return std::stoi(stamp.substr(at, length)); };
  return test::LocalTimestamp(field(0, 4), field(4, 2), field(6, 2), field(9, 2), field(11, 2), field(13, 2));
}

std::vector<std::string> Listed(const fs::path& folder, const std::string& extension) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == extension) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class DeliveryMailTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    test::TempDirTest::SetUp();
    m_spool = temp() / "s_spool";
    fs::create_directories(m_spool);
    m_clock.Set(952240089);
    m_resolver.Add("mx.remote.test", HostEntry{"mx.remote.test", {inet_addr("127.0.0.1")}});
  }
  // The file system's clock as the scanner reads it: real, plus the steps
  // that the test has taken instead of waiting.
  std::int64_t FileTimeNow() const {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec + m_fileTimeAhead.load();
  }
  // Every change of the folder so far now lies beyond its time's grain
  // (two seconds), so the scanner may take the folder as quiet.
  void LaterThanTheFolderTimesGrain() { m_fileTimeAhead += 3'000'000'000LL; }
  std::atomic<std::int64_t> m_fileTimeAhead{0};
  // A queued message to `rcpt` with its retry file and empty log.
  TryRecord Queue(const std::string& rcpt, std::int32_t tryCount = 0, const std::string& body = kMessage,
                  const std::string& name = "200003052070809123") {
    TryRecord record{tryCount, *NowStamp(m_clock), "alice@zelko.test", rcpt, "", (m_spool / name).string()};
    WriteFile(record.file, body);
    EXPECT_TRUE(WriteTryFile(record));
    return record;
  }
  DeliverySettings Settings(std::uint16_t port) {
    DeliverySettings settings;
    settings.hostName = "mail.zelko.test";
    settings.sendFolder = m_spool.string();
    settings.lookupMx = [](std::string_view domain) {
      return domain == "remote.test" ? std::string("mx.remote.test") : std::string();
    };
    settings.smtpPort = port;
    settings.timeouts = {2s, 5s};
    settings.clock = &m_clock;
    return settings;
  }
  std::string Log(const TryRecord& record) { return ReadFile(record.file + ".log"); }

  fs::path m_spool;
  ManualClock m_clock;
  StaticResolver m_resolver;
  ScopedResolver m_useResolver{m_resolver};
  AttemptControl m_control;
};

const std::vector<std::string> kAccepting = {
    "220 sink.test ESMTP\r\n", "250 sink.test\r\n",    "250 2.1.0 Ok\r\n", "250 2.1.5 Ok\r\n",
    "354 go on\r\n",           "250 2.0.0 queued\r\n", "221 Bye\r\n"};

// Every file of the spool, by path, with its bytes.
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    files[entry.path().string()] = entry.is_regular_file() ? ReadFile(entry.path()) : "(folder)";
  return files;
}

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
  const Case cases[] = {{0, 5},   {1, 10}, {2, 20},  {3, 40},  {5, 160}, {6, 240},
                        {8, 240}, {9, 0},  {-1, 10}, {-2, 30}, {-3, 60}, {-4, 0}};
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
    EXPECT_EQ(IsDue(*written, m_clock), c.minutes == 0) << c.before;
    RemoveQueuedMessage(record.file);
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

  m_resolver.Add("remote.test", HostEntry{"remote.test", {inet_addr("127.0.0.1")}});
  m_resolver.Add("mail.remote.test", HostEntry{"mail.remote.test", {inet_addr("127.0.0.1")}});
  for (int count : {8, 9}) {
    std::uint16_t closedPort = static_cast<std::uint16_t>(test::UnusedPort());
    TryRecord attempt = Queue("bob@remote.test", count);
    AttemptControl control;
    DeliverAndSettle(attempt, Settings(closedPort), control);
    std::string target = count == 8 ? "remote.test" : "mail.remote.test";
    EXPECT_NE(Log(attempt).find("Connect failed (" + target + ")"), std::string::npos) << count;
    fs::remove(attempt.file + ".log");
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

// Passes of the scanner over a spool whose domains never resolve: the
// message steps by one per pass, turns into a report at 10, and the report
// is dropped after -4. Retries are immediate
// here ("0"), so every pass makes an attempt.
TEST_F(DeliveryMailTest, ANameThatNeverResolvesRunsThroughTheCountsToADroppedReport) {
  SenderSettings settings{m_spool, m_spool / "try_backup", Settings(1), 5s};
  settings.delivery.retry = RetrySchedule::Uniform({0s});
  TryRecord record = Queue("bob@never.test");
  OutboundSpool spool(settings);
  std::vector<std::int32_t> counts;
  for (int pass = 0; pass < 20; ++pass) {
    spool.ScanOnce([] { return false; });
    while (spool.RunningAttempts() > 0) std::this_thread::sleep_for(5ms);
    std::vector<std::int32_t> found;
    for (const auto& entry : fs::directory_iterator(m_spool)) {
      if (entry.path().extension() == ".try") found.push_back(ReadTryFile(entry.path().string())->tryCount);
    }
    if (found.empty()) break;
    ASSERT_EQ(found.size(), 1u);
    counts.push_back(found.front());
  }
  EXPECT_EQ(counts, (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, -2, -3, -4, -5}));
  EXPECT_TRUE(fs::is_empty(m_spool / "try_backup"));
  std::size_t left = 0;
  for (const auto& entry : fs::directory_iterator(m_spool)) left += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(left, 0u);
}

// The scanner starts nothing for a retry file whose time has not come (no
// backup, no attempt) and at most maxAttempts attempts at once.
TEST_F(DeliveryMailTest, ScannerStartsOnlyDueFilesUpToTheLimit) {
  // An exchanger that takes connections and never greets: attempts stay.
  test::TcpListener silent("127.0.0.1");
  SenderSettings settings{m_spool, m_spool / "try_backup", Settings(static_cast<std::uint16_t>(silent.port())), 5s};
  settings.maxAttempts = 2;
  OutboundSpool spool(settings);
  TryRecord later = Queue("bob@remote.test", 1);
  later.time = *StampAfter(m_clock, 5min);
  ASSERT_TRUE(WriteTryFile(later));
  EXPECT_EQ(spool.ScanOnce([] { return false; }), 0);
  EXPECT_EQ(Listed(m_spool, ".try").size(), 1u);
  EXPECT_TRUE(Listed(m_spool / "try_backup", ".try").empty());

  for (const char* name : {"a1", "a2", "a3"}) {
    TryRecord record{0, *NowStamp(m_clock), "alice@zelko.test", "bob@remote.test", "", (m_spool / name).string()};
    WriteFile(record.file, kMessage);
    ASSERT_TRUE(WriteTryFile(record));
  }
  EXPECT_EQ(spool.ScanOnce([] { return false; }), 2);
  EXPECT_EQ(spool.RunningAttempts(), 2);
  EXPECT_EQ(Listed(m_spool, ".try").size(), 2u);  // the later one and one due
  EXPECT_EQ(Listed(m_spool / "try_backup", ".try").size(), 2u);
  EXPECT_EQ(spool.ScanOnce([] { return false; }), 0);
  spool.StopAttempts();

  m_clock.Advance(5min);
  EXPECT_EQ(spool.ScanOnce([] { return false; }), 2);
  spool.StopAttempts();
}

// A retry file of a message whose attempt still runs (written by that
// attempt, due at once) waits for the attempt's end: a second attempt would
// take the same backup name, and the first, ending, would remove it.
TEST_F(DeliveryMailTest, NoSecondAttemptOfAMessageWhileOneRuns) {
  test::TcpListener silent("127.0.0.1");  // the attempt connects and waits
  SenderSettings settings{m_spool, m_spool / "try_backup", Settings(static_cast<std::uint16_t>(silent.port())), 5s};
  OutboundSpool spool(settings);
  TryRecord record = Queue("bob@remote.test", 1);
  ASSERT_EQ(spool.ScanOnce([] { return false; }), 1);
  ASSERT_TRUE(Listed(m_spool, ".try").empty());
  ASSERT_TRUE(WriteTryFile(record));  // as the attempt would, due now
  EXPECT_EQ(spool.ScanOnce([] { return false; }), 0);
  EXPECT_EQ(Listed(m_spool, ".try").size(), 1u);
  EXPECT_EQ(Listed(m_spool / "try_backup", ".try").size(), 1u);
  spool.StopAttempts();
}

// A retry file whose time has not come is read once: later passes neither
// read it again nor pause for it, until it changes or falls due. A new or
// rewritten file is read at the next pass, and a due one taken at once.
TEST_F(DeliveryMailTest, TheScannerReadsANotDueFileOnce) {
  test::TcpListener silent("127.0.0.1");  // attempts connect and wait
  SenderSettings settings{m_spool, m_spool / "try_backup", Settings(static_cast<std::uint16_t>(silent.port())), 5s};
  settings.fileTimeNow = [this] { return FileTimeNow(); };
  OutboundSpool spool(settings);
  const auto never = [] { return false; };
  std::vector<TryRecord> deferred;
  for (int i = 0; i < 50; ++i) {
    TryRecord record = Queue("bob@remote.test", 1, kMessage, "deferred" + std::to_string(i));
    record.time = *StampAfter(m_clock, 10min);
    ASSERT_TRUE(WriteTryFile(record));
    deferred.push_back(record);
  }
  LaterThanTheFolderTimesGrain();
  auto sleptBefore = m_clock.Slept();
  EXPECT_EQ(spool.ScanOnce(never), 0);
  EXPECT_EQ(spool.FilesRead(), 50u);
  EXPECT_EQ(spool.Listings(), 1u);
  EXPECT_LE(m_clock.Slept() - sleptBefore, 1ms);  // the clock read, no pause for files that wait
  sleptBefore = m_clock.Slept();
  EXPECT_EQ(spool.ScanOnce(never), 0);
  EXPECT_EQ(spool.FilesRead(), 50u);
  EXPECT_EQ(spool.Listings(), 1u);  // a quiet spool is not even listed
  EXPECT_LE(m_clock.Slept() - sleptBefore, 1ms);

  deferred[7].time = *NowStamp(m_clock);  // rewritten due, as a retry command does
  ASSERT_TRUE(WriteTryFile(deferred[7]));
  Queue("carol@remote.test", 0, kMessage, "fresh");
  EXPECT_EQ(spool.ScanOnce(never), 2);
  EXPECT_EQ(spool.Listings(), 2u);
  EXPECT_EQ(spool.FilesRead(), 52u);
  EXPECT_EQ(Listed(m_spool, ".try").size(), 49u);

  m_clock.Advance(10min);
  EXPECT_EQ(spool.ScanOnce(never), 49);
  EXPECT_TRUE(Listed(m_spool, ".try").empty());
  spool.StopAttempts();
}

// A quiet spool is listed again once its first time falls due, or once a
// file appears in it.
TEST_F(DeliveryMailTest, AQuietSpoolWakesWhenAFileFallsDueOrComes) {
  test::TcpListener silent("127.0.0.1");
  SenderSettings settings{m_spool, m_spool / "try_backup", Settings(static_cast<std::uint16_t>(silent.port())), 5s};
  settings.fileTimeNow = [this] { return FileTimeNow(); };
  OutboundSpool spool(settings);
  const auto never = [] { return false; };
  TryRecord later = Queue("bob@remote.test", 1, kMessage, "later");
  later.time = *StampAfter(m_clock, 1min);
  ASSERT_TRUE(WriteTryFile(later));
  LaterThanTheFolderTimesGrain();
  EXPECT_EQ(spool.ScanOnce(never), 0);
  EXPECT_EQ(spool.ScanOnce(never), 0);
  EXPECT_EQ(spool.Listings(), 1u);
  m_clock.Advance(2min);
  EXPECT_EQ(spool.ScanOnce(never), 1);
  EXPECT_EQ(spool.Listings(), 2u);

  LaterThanTheFolderTimesGrain();
  EXPECT_EQ(spool.ScanOnce(never), 0);  // empty, and quiet
  EXPECT_EQ(spool.ScanOnce(never), 0);
  EXPECT_EQ(spool.Listings(), 3u);
  Queue("carol@remote.test", 0, kMessage, "fresh");
  EXPECT_EQ(spool.ScanOnce(never), 1);
  spool.StopAttempts();
}

// Takes any number of connections at once, each on a thread of its own:
// RCPT TO a "busy" mailbox hears 451, everything else is accepted.
class BusyExchanger {
 public:
  BusyExchanger() : m_listener("127.0.0.1"), m_acceptor([this] { Accept(); }) {}
  ~BusyExchanger() {
    ::shutdown(m_listener.fd(), SHUT_RDWR);
    m_acceptor.join();
    std::lock_guard lock(m_mutex);
    for (std::thread& session : m_sessions) session.join();
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(m_listener.port()); }
  int delivered() const { return m_delivered.load(); }

 private:
  void Accept() {
    for (;;) {
      int fd = ::accept4(m_listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(m_mutex);
      m_sessions.emplace_back([this, fd] { Serve(UniqueFd(fd)); });
    }
  }
  void Serve(UniqueFd peer) {
    auto say = [&](std::string_view reply) { ::send(peer.get(), reply.data(), reply.size(), MSG_NOSIGNAL); };
    say("220 busy.test\r\n");
    std::string received;
    bool inData = false;
    char buffer[4096];
    for (;;) {
      ssize_t n = ::recv(peer.get(), buffer, sizeof buffer, 0);
      if (n <= 0) return;
      received.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t end; !inData && (end = received.find("\r\n")) != std::string::npos;) {
        std::string line = received.substr(0, end);
        received.erase(0, end + 2);
        if (line.starts_with("RCPT") && line.find("busy@") != std::string::npos) {
          say("451 4.2.0 Mailbox busy\r\n");
        } else if (line == "DATA") {
          say("354 go on\r\n");
          inData = true;
        } else if (line == "QUIT") {
          say("221 Bye\r\n");
          return;
        } else {
          say("250 Ok\r\n");
        }
      }
      if (inData && received.find("\r\n.\r\n") != std::string::npos) {
        received.clear();
        inData = false;
        ++m_delivered;
        say("250 2.0.0 queued\r\n");
      }
    }
  }

  test::TcpListener m_listener;
  std::atomic<int> m_delivered{0};
  std::mutex m_mutex;
  std::vector<std::thread> m_sessions;
  std::thread m_acceptor;
};

// 300 queued messages, a third of them to a mailbox that is busy, through
// the sender's loop with up to 100 attempts at once: every other message is
// delivered once, every busy one waits with one retry file for its next
// try, and no backup is left. (Runs under ThreadSanitizer too.)
TEST_F(DeliveryMailTest, ManyAttemptsAtOnce) {
  BusyExchanger peer;
  SenderSettings settings{m_spool, m_spool / "try_backup", Settings(peer.port()), 60s};
  OutboundSpool spool(settings);
  int busy = 0;
  for (int i = 0; i < 300; ++i) {
    bool isBusy = i % 3 == 0;
    busy += isBusy ? 1 : 0;
    TryRecord record{0,
                     *NowStamp(m_clock),
                     "alice@zelko.test",
                     isBusy ? "busy@remote.test" : "bob@remote.test",
                     "",
                     (m_spool / ("m" + std::to_string(i))).string()};
    WriteFile(record.file, kMessage);
    ASSERT_TRUE(WriteTryFile(record));
  }
  // The sender thread's own loop, as the server runs it.
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    spool.Run([&] { return stop.load(); }, [](std::chrono::milliseconds) { std::this_thread::sleep_for(5ms); });
  });
  int mostAtOnce = 0;
  for (int wait = 0; wait < 6000; ++wait) {
    mostAtOnce = std::max(mostAtOnce, spool.RunningAttempts());
    if (peer.delivered() == 300 - busy && spool.RunningAttempts() == 0 &&
        Listed(m_spool, ".try").size() == static_cast<std::size_t>(busy))
      break;
    std::this_thread::sleep_for(5ms);
  }
  stop = true;
  sender.join();
  EXPECT_LE(mostAtOnce, 100);
  EXPECT_EQ(peer.delivered(), 300 - busy);
  std::vector<std::string> waiting = Listed(m_spool, ".try");
  ASSERT_EQ(waiting.size(), static_cast<std::size_t>(busy));
  for (const std::string& name : waiting) {
    std::optional<TryRecord> record = ReadTryFile((m_spool / name).string());
    ASSERT_TRUE(record) << name;
    EXPECT_EQ(record->tryCount, 1) << name;
    EXPECT_FALSE(IsDue(*record, m_clock)) << name;
  }
  EXPECT_TRUE(Listed(m_spool / "try_backup", ".try").empty());
}

}  // namespace
}  // namespace zelko::mail
