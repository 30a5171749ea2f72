// The outbound spool's scanner over a real spool folder: which retry files
// it starts and how many at once, what it reads, when a quiet spool wakes,
// and the passes that carry a message through its counts to a dropped
// report.
#include "mailserver/delivery/outbound_spool.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "delivery_fixture.h"

namespace zelko::mail::delivery_test {
namespace {

class OutboundSpoolTest : public DeliveryFixture {};

// Passes of the scanner over a spool whose domains never resolve: the
// message steps by one per pass, turns into a report at its tenth failure
// itself (the report's first attempt, made at once, fails too: -2), and
// the report is dropped at its fourth failure. Retries are immediate
// here ("0"), so every pass makes an attempt.
TEST_F(OutboundSpoolTest, ANameThatNeverResolvesRunsThroughTheCountsToADroppedReport) {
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
  EXPECT_EQ(counts, (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, -2, -3, -4}));
  EXPECT_TRUE(fs::is_empty(m_spool / "try_backup"));
  std::size_t left = 0;
  for (const auto& entry : fs::directory_iterator(m_spool)) left += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(left, 0u);
}

// The scanner starts nothing for a retry file whose time has not come (no
// backup, no attempt) and at most maxAttempts attempts at once.
TEST_F(OutboundSpoolTest, ScannerStartsOnlyDueFilesUpToTheLimit) {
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
TEST_F(OutboundSpoolTest, NoSecondAttemptOfAMessageWhileOneRuns) {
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
// Watched, the spool is listed at the first pass only; else whenever its
// folder changed.
TEST_F(OutboundSpoolTest, TheScannerReadsANotDueFileOnce) {
  for (bool watch : {false, true}) {
    SCOPED_TRACE(watch ? "watched" : "listed");
    m_spool = temp() / (watch ? "watched" : "listed");
    fs::create_directories(m_spool);
    test::TcpListener silent("127.0.0.1");  // attempts connect and wait
    SenderSettings settings{m_spool, m_spool / "try_backup", Settings(static_cast<std::uint16_t>(silent.port())), 5s};
    settings.fileTimeNow = [this] { return FileTimeNow(); };
    settings.watchSpool = watch;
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
    EXPECT_EQ(spool.Listings(), watch ? 1u : 2u);
    EXPECT_EQ(spool.FilesRead(), 52u);
    EXPECT_EQ(Listed(m_spool, ".try").size(), 49u);

    m_clock.Advance(10min);
    EXPECT_EQ(spool.ScanOnce(never), 49);
    EXPECT_EQ(spool.Listings(), watch ? 1u : 3u);
    EXPECT_TRUE(Listed(m_spool, ".try").empty());
    spool.StopAttempts();
  }
}

// A quiet spool is looked at again once its first time falls due, or once
// a file appears in it.
TEST_F(OutboundSpoolTest, AQuietSpoolWakesWhenAFileFallsDueOrComes) {
  for (bool watch : {false, true}) {
    SCOPED_TRACE(watch ? "watched" : "listed");
    m_spool = temp() / (watch ? "watched" : "listed");
    fs::create_directories(m_spool);
    test::TcpListener silent("127.0.0.1");
    SenderSettings settings{m_spool, m_spool / "try_backup", Settings(static_cast<std::uint16_t>(silent.port())), 5s};
    settings.fileTimeNow = [this] { return FileTimeNow(); };
    settings.watchSpool = watch;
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
    EXPECT_EQ(spool.Listings(), watch ? 1u : 2u);

    LaterThanTheFolderTimesGrain();
    EXPECT_EQ(spool.ScanOnce(never), 0);  // empty, and quiet
    EXPECT_EQ(spool.ScanOnce(never), 0);
    EXPECT_EQ(spool.Listings(), watch ? 1u : 3u);
    Queue("carol@remote.test", 0, kMessage, "fresh");
    EXPECT_EQ(spool.ScanOnce(never), 1);
    spool.StopAttempts();
  }
}

// More changes than the kernel keeps between two passes (its queue
// overflows): the next pass lists the folder and misses nothing; the pass
// after it is back on the watch.
TEST_F(OutboundSpoolTest, AWatchThatOverflowedListsTheFolderAgain) {
  test::TcpListener silent("127.0.0.1");
  SenderSettings settings{m_spool, m_spool / "try_backup", Settings(static_cast<std::uint16_t>(silent.port())), 5s};
  settings.maxAttempts = 1000;
  OutboundSpool spool(settings);
  const auto never = [] { return false; };
  EXPECT_EQ(spool.ScanOnce(never), 0);
  EXPECT_EQ(spool.Listings(), 1u);
  // Events beyond the kernel's queue: other files, which the scanner
  // itself passes over, fill it.
  const std::string limitText = ReadFile("/proc/sys/fs/inotify/max_queued_events");
  const long limit = std::stol(limitText);
  ASSERT_LE(limit, 1 << 20);
  for (long i = 0; i <= limit; ++i) WriteFile(m_spool / ("filler" + std::to_string(i)), "");
  Queue("bob@remote.test", 0, kMessage, "after");
  EXPECT_EQ(spool.ScanOnce(never), 1);
  EXPECT_EQ(spool.Listings(), 2u);
  Queue("carol@remote.test", 0, kMessage, "fresh");
  EXPECT_EQ(spool.ScanOnce(never), 1);
  EXPECT_EQ(spool.Listings(), 2u);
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
TEST_F(OutboundSpoolTest, ManyAttemptsAtOnce) {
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

// A relayed message makes no new file when its attempt starts: the retry
// file itself moves into try_backup.
TEST_F(OutboundSpoolTest, TheRetryFileItselfBecomesTheBackup) {
  test::TcpListener silent("127.0.0.1");  // the attempt connects and waits
  SenderSettings settings{m_spool, m_spool / "try_backup", Settings(static_cast<std::uint16_t>(silent.port())), 5s};
  OutboundSpool spool(settings);
  TryRecord record = Queue("bob@remote.test");
  struct stat before {};
  ASSERT_EQ(::stat((record.file + ".try").c_str(), &before), 0);
  ASSERT_EQ(spool.ScanOnce([] { return false; }), 1);
  struct stat backup {};
  ASSERT_EQ(::stat((m_spool / "try_backup" / fs::path(record.file + ".try").filename()).c_str(), &backup), 0);
  EXPECT_EQ(backup.st_ino, before.st_ino);
  EXPECT_FALSE(fs::exists(record.file + ".try"));
  spool.StopAttempts();
}

// The names made in a folder (IN_CREATE: new files and further names of a
// file), in order, from inotify.
class CreatedNames {
 public:
  explicit CreatedNames(const fs::path& folder) : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(::inotify_add_watch(m_fd.get(), folder.c_str(), IN_CREATE), 0);
  }
  std::vector<std::string> Take() {
    alignas(inotify_event) char buffer[16 * 1024];
    for (ssize_t got; (got = ::read(m_fd.get(), buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0) m_names.emplace_back(event->name, ::strnlen(event->name, event->len));
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return m_names;
  }

 private:
  UniqueFd m_fd;
  std::vector<std::string> m_names;
};

// A message gets its log with its first line. Queued as routing queues it
// and carried through the scanner's attempts: delivered at once, no log is
// ever made, and the message costs its name and its retry file (the backup
// is the retry file moved); deferred, its log holds the lines it always
// held, and goes with the message once it is delivered.
TEST_F(OutboundSpoolTest, AMessageHasNoLogBeforeItsFirstLine) {
  const std::vector<std::string> deferring = {"220 a\r\n", "250 b\r\n", "250 c\r\n", "450 4.2.0 Mailbox busy\r\n",
                                              "221 d\r\n"};
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> sessions;  // one an attempt
    std::string log;                                 // after the first attempt; "" none
  };
  const std::string now = *NowStamp(m_clock);
  const Case cases[] = {
      {"delivered at the first attempt", {kAccepting}, ""},
      {"deferred, then delivered",
       {deferring, kAccepting},
       "\xA1\xB7"
       "RCPT TO failed : 450 4.2.0 Mailbox busy\r\n\r\n[" +
           now + "] : Mail Send failed. (socket error or local error supposed)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedExchanger peer(c.sessions, nullptr);
    SenderSettings settings{m_spool, m_spool / "try_backup", Settings(peer.port()), 60s};
    settings.delivery.retry = RetrySchedule::Uniform({0s});
    fs::create_directories(settings.backupFolder);
    CreatedNames created(m_spool), createdBackups(settings.backupFolder);
    OutboundSpool spool(settings);
    const std::string name = std::string("m") + std::to_string(&c - cases);
    TryRecord record{0, now, "alice@zelko.test", "bob@remote.test", "", (m_spool / name).string()};
    WriteFile(record.file, kMessage);
    ASSERT_TRUE(WriteNewTryFile(record));
    EXPECT_FALSE(fs::exists(LogFilePath(record.file)));
    for (std::size_t attempt = 0; attempt < c.sessions.size(); ++attempt) {
      ASSERT_EQ(spool.ScanOnce([] { return false; }), 1);
      while (spool.RunningAttempts() > 0) std::this_thread::sleep_for(1ms);
      if (attempt == 0) {
        EXPECT_EQ(ReadLog(record.file), c.log);
      }
    }
    EXPECT_TRUE(fs::is_empty(m_spool / "try_backup"));
    EXPECT_FALSE(fs::exists(record.file));
    EXPECT_FALSE(fs::exists(LogFilePath(record.file)));
    // The deferral rewrites the retry file through a hidden temporary,
    // renamed over it: a new file, but no new name.
    std::vector<std::string> expected = {name, name + ".try"};
    if (!c.log.empty()) expected.push_back(name + ".log");
    std::vector<std::string> made = created.Take();
    const auto temporaries = std::erase_if(made, [](const std::string& made) { return made.starts_with("."); });
    EXPECT_EQ(made, expected);
    EXPECT_EQ(temporaries, c.log.empty() ? 0u : 1u);
    EXPECT_TRUE(createdBackups.Take().empty());
  }
}

}  // namespace
}  // namespace zelko::mail::delivery_test
