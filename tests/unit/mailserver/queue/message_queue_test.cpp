// The queue's settling: each write of a settling failing in turn (a full
// disk) never loses the message: its backup stays until the new retry file
// (or its report's) is on disk, the mail log never says "deferred" without
// a retry file, and the file is written once there is room again or put
// back at the next start.
#include "mailserver/queue/message_queue.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "mailserver/queue/return_mail.h"
#include "mailserver/queue/try_file.h"
#include "platform/clock.h"
#include "tests/support/temp_dir.h"

namespace zelko::mail {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::WriteFile;
using Kind = Settlement::Kind;

const std::string kMessage = "From: alice@zelko.test\r\nTo: bob@remote.test\r\nSubject: hi\r\n\r\nbody\r\n.\r\n";

// Fails the n-th write (Replace, Append, WriteNew or Rename) with ENOSPC,
// as a full disk does; every other call reaches the disk.
class FailingFiles : public QueueFiles {
 public:
  explicit FailingFiles(int failAt) : m_failAt(failAt) {}
  bool Replace(const std::string& path, std::string_view bytes) override {
    return !Fails() && QueueFiles::Replace(path, bytes);
  }
  bool Append(const std::string& path, std::string_view bytes) override {
    return !Fails() && QueueFiles::Append(path, bytes);
  }
  std::optional<std::string> WriteNew(const std::string& folder,
                                      const std::function<std::optional<std::string>()>& makeName,
                                      std::string_view bytes) override {
    if (Fails()) return std::nullopt;
    return QueueFiles::WriteNew(folder, makeName, bytes);
  }
  bool Rename(const std::string& from, const std::string& to) override {
    return !Fails() && QueueFiles::Rename(from, to);
  }
  int writes() const { return m_writes; }

 private:
  bool Fails() {
    if (++m_writes != m_failAt) return false;
    errno = ENOSPC;
    return true;
  }
  int m_failAt;
  int m_writes = 0;
};

class MessageQueueTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    m_spool = temp() / "s_spool";
    fs::create_directories(m_spool / "try_backup");
  }
  QueueSettings Settings(QueueFiles* files) {
    return QueueSettings{m_spool.string(),
                         "mail.zelko.test",
                         (temp() / "zelkomail.log").string(),
                         RetrySchedule::Uniform({std::chrono::seconds(300)}),
                         &m_clock,
                         files};
  }
  // A message whose attempt runs: its retry file taken into try_backup.
  TryRecord Running(std::int32_t tryCount, const std::string& name = "20261214105000012") {
    TryRecord record{tryCount, "202612140100000", "alice@zelko.test", "bob@remote.test", "", (m_spool / name).string()};
    WriteFile(record.file, kMessage);
    record.backup = (m_spool / "try_backup" / (name + ".try")).string();
    WriteFile(record.backup, FormatTryFile(record).bytes);
    return record;
  }
  std::set<std::string> Names(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.is_regular_file()) names.insert(entry.path().filename().string());
    return names;
  }
  std::string MailLog() {
    fs::path log = temp() / "zelkomail.log";
    return fs::exists(log) ? ReadFile(log) : std::string();
  }
  // Every message and report in s_spool has its retry file in s_spool or in
  // try_backup; at least one of them stands for the message.
  void ExpectAccountedFor(const std::string& what) {
    std::set<std::string> spool = Names(m_spool), backups = Names(m_spool / "try_backup");
    int messages = 0;
    for (const std::string& name : spool) {
      if (name.ends_with(".try") || name.ends_with(".log")) continue;
      ++messages;
      EXPECT_TRUE(spool.contains(name + ".try") || backups.contains(name + ".try")) << what << ": " << name;
      const fs::path folder = spool.contains(name + ".try") ? m_spool : m_spool / "try_backup";
      std::optional<TryRecord> record = ReadTryFile((folder / (name + ".try")).string());
      if (record) {
        EXPECT_EQ(record->file, (m_spool / name).string()) << what;
      }
    }
    EXPECT_GE(messages, 1) << what << ": the message is lost";
  }

  fs::path m_spool;
  ManualClock m_clock{1'765'000'000};
};

struct SettleCase {
  const char* name;
  Kind kind;
  std::int32_t tryCount;
  std::int32_t settledCount;  // the count that stands once settled (a report made: -1)
};

const SettleCase kSettleCases[] = {
    {"put back (not due)", Kind::PutBack, 3, 3},   {"deferred", Kind::Deferred, 3, 4},
    {"a report deferred", Kind::Deferred, -2, -3}, {"the tenth failure", Kind::Deferred, 9, -1},
    {"refused for good", Kind::Refused, 2, -1},    {"given up", Kind::GiveUp, 10, -1},
};

Settlement SettlementOf(Kind kind) {
  Settlement settlement;
  settlement.kind = kind;
  settlement.problems = {"RCPT TO failed : 451 4.3.0 Try again later"};
  settlement.tryLogText = "Mail Send failed. (socket error or local error supposed)";
  return settlement;
}

// The count of the one retry file in s_spool after a clean settling and a
// restart; a report made by giving up is held in try_backup until then.
std::int32_t StandingCount(const fs::path& spool) {
  std::optional<TryRecord> found;
  for (const auto& entry : fs::directory_iterator(spool))
    if (entry.path().extension() == ".try") found = ReadTryFile(entry.path().string());
  return found ? found->tryCount : 1000;
}

TEST_F(MessageQueueTest, EveryWriteOfASettlingFailingInTurnLosesNothing) {
  for (const SettleCase& c : kSettleCases) {
    // A clean settling counts the writes.
    FailingFiles clean(0);
    {
      TryRecord record = Running(c.tryCount);
      MessageQueue queue(Settings(&clean));
      EXPECT_TRUE(queue.Settle(record, SettlementOf(c.kind)).durable) << c.name;
      std::size_t left = 0;
      ASSERT_TRUE(MessageQueue(Settings(nullptr)).RestoreBackups(left)) << c.name;
      EXPECT_EQ(StandingCount(m_spool), c.settledCount) << c.name;
      fs::remove_all(m_spool);
      fs::create_directories(m_spool / "try_backup");
      fs::remove(temp() / "zelkomail.log");
    }
    ASSERT_GT(clean.writes(), 0) << c.name;
    for (int failAt = 1; failAt <= clean.writes(); ++failAt) {
      const std::string what = std::string(c.name) + ", write " + std::to_string(failAt) + " failing";
      FailingFiles files(failAt);
      TryRecord record = Running(c.tryCount);
      const std::string id = fs::path(record.file).filename().string();
      MessageQueue queue(Settings(&files));
      Settled settled = queue.Settle(record, SettlementOf(c.kind));
      ExpectAccountedFor(what);
      const std::string log = MailLog();
      if (!settled.durable) {
        EXPECT_EQ(queue.LeftOver(), 1u) << what;
        EXPECT_NE(log.find("settle-failed id=" + id), std::string::npos) << what << "\n" << log;
        EXPECT_EQ(log.find(" deferred id=" + id), std::string::npos) << what << "\n" << log;
        EXPECT_TRUE(fs::exists(m_spool / "try_backup" / (id + ".try"))) << what;
      }
      // A deferral stands in s_spool, or (the tenth) its message was given up.
      if (log.find(" deferred id=" + id) != std::string::npos && log.find(" gave-up id=" + id) == std::string::npos) {
        EXPECT_TRUE(fs::exists(m_spool / (id + ".try"))) << what << ": deferred without a retry file";
      }

      // Room again: the next pass writes what was left, as it was settled.
      EXPECT_EQ(queue.SettleLeftOver(), 0u) << what;
      ExpectAccountedFor(what + ", then written");
      // And a restart puts back whatever still stands in try_backup.
      std::size_t left = 0;
      ASSERT_TRUE(MessageQueue(Settings(nullptr)).RestoreBackups(left)) << what;
      EXPECT_EQ(left, 0u) << what;
      EXPECT_TRUE(Names(m_spool / "try_backup").empty()) << what;
      ExpectAccountedFor(what + ", then restarted");
      fs::remove_all(m_spool);
      fs::create_directories(m_spool / "try_backup");
      fs::remove(temp() / "zelkomail.log");
    }
  }
}

// A deferral whose retry file cannot be written keeps the message at its
// count, and the pass after the disk has room writes the stepped count and
// the next try, as the settling would have.
TEST_F(MessageQueueTest, ARetryFileWrittenLaterKeepsItsNextTry) {
  FailingFiles files(2);  // the log line goes in; the retry file does not
  TryRecord record = Running(3);
  const std::string retryFile = record.file + ".try";
  MessageQueue queue(Settings(&files));
  EXPECT_FALSE(queue.Settle(record, SettlementOf(Kind::Deferred)).durable);
  EXPECT_EQ(record.tryCount, 3);
  EXPECT_FALSE(fs::exists(retryFile));
  EXPECT_TRUE(fs::exists(record.backup));
  EXPECT_EQ(queue.SettleLeftOver(), 0u);
  std::optional<TryRecord> written = ReadTryFile(retryFile);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->tryCount, 4);
  EXPECT_EQ(written->time, *RetryStamp(m_clock, RetrySchedule::Uniform({std::chrono::seconds(300)}), 4));
  EXPECT_FALSE(fs::exists(record.backup));
  EXPECT_NE(MailLog().find("requeued id="), std::string::npos);
}

// The start puts a backup back unless a newer retry file waits; a backup
// whose message is gone goes; one that cannot be put back stays.
TEST_F(MessageQueueTest, RestoreAfterACrash) {
  TryRecord cut = Running(2, "20261214105000001");
  TryRecord newer = Running(2, "20261214105000002");
  WriteFile(newer.file + ".try", "TRY_:5\n");  // waits already: kept as it is
  TryRecord orphan = Running(2, "20261214105000003");
  fs::remove(orphan.file);
  std::size_t left = 0;
  ASSERT_TRUE(MessageQueue(Settings(nullptr)).RestoreBackups(left));
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(ReadTryFile(cut.file + ".try")->tryCount, 2);
  EXPECT_EQ(ReadFile(newer.file + ".try"), "TRY_:5\n");
  EXPECT_FALSE(fs::exists(orphan.file + ".try"));
  EXPECT_TRUE(Names(m_spool / "try_backup").empty());
}

// Taking a due entry moves its retry file into try_backup; one taken away
// meanwhile is not started.
TEST_F(MessageQueueTest, TakeMovesTheRetryFileIntoTryBackup) {
  TryRecord record{1, "202612140100000", "alice@zelko.test", "bob@remote.test", "", (m_spool / "m1").string()};
  WriteFile(record.file, kMessage);
  const std::string bytes = FormatTryFile(record).bytes;
  WriteFile(record.file + ".try", bytes);
  MessageQueue queue(Settings(nullptr));
  std::optional<TryRecord> taken = queue.Take("m1.try", record, bytes);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->backup, (m_spool / "try_backup" / "m1.try").string());
  EXPECT_FALSE(fs::exists(record.file + ".try"));
  EXPECT_EQ(ReadFile(taken->backup), bytes);
  EXPECT_FALSE(queue.Take("m1.try", record, bytes));
}

}  // namespace
}  // namespace zelko::mail
