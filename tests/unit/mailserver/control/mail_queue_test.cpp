// The queue as the operator sees and steers it: listing, retry, remove
// against the spool's files (a waiting message, a running attempt), and
// queue ids from outside.
#include "mailserver/control/mail_queue.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "mailserver/control/mail_log_reader.h"
#include "mailserver/queue/try_file.h"
#include "mailserver/spool/spool_io.h"
#include "mailserver/text/stamps.h"
#include "tests/support/temp_dir.h"

namespace zelko::mail {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::WriteFile;

// Accepted names use letters, digits, dots, underscores and hyphens; refused are the empty name,
// names starting with a dot, path separators, the .try and .log endings of the spool's own files,
// and whitespace.
TEST(QueueId, OnlyPlainSpoolNamesAreTaken) {
  const std::pair<const char*, bool> cases[] = {
      {"2026121411050301234567", true},
      {"140123ul7s80.16i41", true},
      {"a_b-c", true},
      {"", false},
      {".", false},
      {"..", false},
      {".hidden", false},
      {"../zelkomail.log", false},
      {"a/b", false},
      {"/etc/passwd", false},
      {"x.try", false},
      {"x.log", false},
      {"sp ace", false},
      {"new\nline", false},
  };
  // Each failure prints the id that failed.
  for (auto [id, taken] : cases) EXPECT_EQ(IsQueueId(id), taken) << id;
}

class MailQueueTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    test::TempDirTest::SetUp();
    folders = SpoolFoldersOf(temp().string());
    // StartAttempt renames retry files into this folder, so it has to exist before any test runs.
    fs::create_directories(folders.retryBackup);
  }

  // A queued message with its retry file and, unless it has never had a
  // line, its log.
  TryRecord Queue(const std::string& id, std::int32_t tries, const std::string& time, bool withLog = true) {
    // The message file sits in the send folder under its id.
    TryRecord record{tries, time, "alice@sender.test", "carol@remote.test", "", folders.send + "/" + id};
    WriteFile(record.file, "Subject: x\r\n\r\nbody\r\n");
    // The retry file is written as id.try beside the message.
    EXPECT_TRUE(WriteTryFile(record));
    // The log line creates id.log; without it the message has no log file at all.
    if (withLog) AppendLog(record.file, "DATA command error : 451 4.3.0 Try again later");
    return record;
  }
  // Subfolders are skipped, and the names are sorted so the comparisons do not depend on directory
  // order.
  std::vector<std::string> Left() const {
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folders.send))
      if (!entry.is_directory()) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    return left;
  }

  // The scanner has taken the message for an attempt.
  void StartAttempt(const TryRecord& record) {
    // Moving id.try into the backup folder is how the tests make a message look taken by the
    // scanner: the listing then reports it running, and retry and remove answer AttemptRunning.
    fs::rename(TryFilePath(record.file),
               folders.retryBackup + "/" + fs::path(record.file).filename().string() + ".try");
  }

  SpoolFolders folders;
};

TEST_F(MailQueueTest, ListsWaitingAndRunningMessagesWithTheirState) {
  Queue("100", 3, "209901015123559");
  // A try count of -2 is listed as a report with one try; its time in 2000 makes it due.
  Queue("200", -2, "200001011000000");
  StartAttempt(Queue("300", 0, "200001011000000"));
  // The mail log names only message 100.
  WriteFile(folders.mailLog, "2026-12-14 05:00:00 +0000 deferred id=100 to=<carol@remote.test> reply=\"451 x\"\n");

  std::vector<QueuedMessage> queue = ListQueue(folders, ReadMailLogLines(folders.mailLog), RealClock());
  ASSERT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue[0].id, "100");
  EXPECT_EQ(queue[0].sender, "alice@sender.test");
  EXPECT_EQ(queue[0].recipient, "carol@remote.test");
  // The message text "Subject: x\r\n\r\nbody\r\n" is 12 + 2 + 6 = 20 bytes.
  EXPECT_EQ(queue[0].size, 20);
  EXPECT_EQ(queue[0].tries, 3);
  // The stamp falls in 2099, so the message is not due yet.
  EXPECT_FALSE(queue[0].due);
  EXPECT_EQ(queue[0].nextTry, "2099-01-01T12:35:59");
  EXPECT_EQ(NextTryText(queue[0]), "2099-01-01 12:35:59");
  // For 100 the last line is taken from the mail log line that names it.
  EXPECT_EQ(queue[0].lastLog, "2026-12-14 05:00:00 +0000 deferred id=100 to=<carol@remote.test> reply=\"451 x\"");
  // A report, due: its own log's last line when the mail log names it not.
  EXPECT_TRUE(queue[1].report);
  EXPECT_EQ(queue[1].tries, 1);
  EXPECT_EQ(NextTryText(queue[1]), "now");
  EXPECT_EQ(queue[1].lastLog, "DATA command error : 451 4.3.0 Try again later");
  EXPECT_TRUE(queue[2].running);
  EXPECT_EQ(NextTryText(queue[2]), "running");
}

// A retry only moves the time forward; the test checks every other field of the retry file and the
// message's own log.
TEST_F(MailQueueTest, RetryMakesAWaitingMessageDueAndChangesNothingElse) {
  TryRecord record = Queue("100", 3, "209901015123559");
  const std::string log = ReadFile(LogFilePath(record.file));
  ASSERT_EQ(RetryNow(folders, "100", RealClock()), QueueActionResult::Done);
  std::optional<TryRecord> after = ReadTryFile(TryFilePath(record.file));
  ASSERT_TRUE(after);
  // The stamps are compared as numbers: the new time is no later than now.
  EXPECT_LE(std::stoull(after->time), std::stoull(*NowStamp(RealClock())));
  EXPECT_EQ(after->tryCount, 3);
  EXPECT_EQ(after->from, record.from);
  EXPECT_EQ(after->rcpt, record.rcpt);
  EXPECT_EQ(after->file, record.file);
  EXPECT_EQ(ReadFile(LogFilePath(record.file)), log);
  // The request is also written to the mail log, marked as done by the operator.
  EXPECT_NE(ReadFile(folders.mailLog).find(" retry-requested id=100 by=operator\n"), std::string::npos);
  // No temporary file is left beside it.
  for (const auto& entry : fs::directory_iterator(folders.send))
    EXPECT_TRUE(entry.is_directory() || entry.path().filename().string().rfind("100", 0) == 0) << entry.path();
}

TEST_F(MailQueueTest, RetryAndRemoveLeaveARunningAttemptAlone) {
  TryRecord record = Queue("300", 0, "200001011000000");
  StartAttempt(record);
  EXPECT_EQ(RetryNow(folders, "300", RealClock()), QueueActionResult::AttemptRunning);
  EXPECT_EQ(RemoveFromQueue(folders, "300", RealClock()), QueueActionResult::AttemptRunning);
  // The retry file stays only in the backup folder; no action writes a new one into the send
  // folder.
  EXPECT_FALSE(fs::exists(TryFilePath(record.file)));  // no second retry file
  EXPECT_TRUE(fs::exists(record.file));
  EXPECT_TRUE(fs::exists(LogFilePath(record.file)));
}

TEST_F(MailQueueTest, RemoveWhileAnEndingAttemptHasWrittenItsRetryFileKeepsEverything) {
  // A failed attempt writes the new retry file before it drops its backup.
  TryRecord record = Queue("300", 1, "209901011000000");
  // The backup copy and the new retry file now both exist, as they do between the two steps of an
  // ending attempt.
  WriteFile(folders.retryBackup + "/300.try", ReadFile(TryFilePath(record.file)));
  // The backup copy is enough to refuse the removal, even though id.try is in its place.
  EXPECT_EQ(RemoveFromQueue(folders, "300", RealClock()), QueueActionResult::AttemptRunning);
  EXPECT_TRUE(fs::exists(TryFilePath(record.file)));
  EXPECT_TRUE(fs::exists(record.file));
  // No held .removing name is left behind after the refusal.
  EXPECT_FALSE(fs::exists(folders.send + "/.300.removing"));
}

TEST_F(MailQueueTest, RemoveTakesTheMessageWithItsRetryFileAndLog) {
  Queue("100", 3, "209901015123559");
  Queue("200", 0, "209901015123559");
  ASSERT_EQ(RemoveFromQueue(folders, "100", RealClock()), QueueActionResult::Done);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folders.send))
    if (!entry.is_directory()) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  // Message 200 and its three files are untouched.
  EXPECT_EQ(left, (std::vector<std::string>{"200", "200.log", "200.try"}));
  // Once removed, the id answers NotQueued to both actions.
  EXPECT_EQ(RemoveFromQueue(folders, "100", RealClock()), QueueActionResult::NotQueued);
  EXPECT_EQ(RetryNow(folders, "100", RealClock()), QueueActionResult::NotQueued);
}

// A message gets its log with its first line: one that has none yet (just
// queued, or a report made at reception) is listed, retried and removed
// like any other, and nothing makes it a log.
TEST_F(MailQueueTest, AMessageWithoutALogIsListedRetriedAndRemoved) {
  Queue("100", 0, "209901015123559", false);
  Queue("200", 0, "209901015123559");
  Queue("300", 0, "209901015123559", false);
  // An empty mail log makes the listing depend on the spool files alone.
  std::vector<QueuedMessage> queue = ListQueue(folders, {}, RealClock());
  ASSERT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue[0].id, "100");
  EXPECT_EQ(queue[0].lastLog, "");
  EXPECT_EQ(queue[1].lastLog, "DATA command error : 451 4.3.0 Try again later");
  EXPECT_EQ(RetryNow(folders, "100", RealClock()), QueueActionResult::Done);
  // The retry made no 100.log, and 300 still has none.
  EXPECT_EQ(Left(), (std::vector<std::string>{"100", "100.try", "200", "200.log", "200.try", "300", "300.try"}));
  EXPECT_EQ(RemoveFromQueue(folders, "100", RealClock()), QueueActionResult::Done);
  // The rename to .id.removing is the first step of a removal; stopping here leaves the rest to
  // FinishInterruptedActions.
  fs::rename(folders.send + "/300.try", folders.send + "/.300.removing");  // qzctl stopped there
  // The count is the number of held files it settled.
  EXPECT_EQ(FinishInterruptedActions(folders, RealClock()), 1);
  // Both 100 and 300 are gone with their retry files, logs or not.
  EXPECT_EQ(Left(), (std::vector<std::string>{"200", "200.log", "200.try"}));
}

// qzctl stopped after its first rename: the next start finishes the
// removal, and puts a retry's held file back.
TEST_F(MailQueueTest, InterruptedActionsAreFinished) {
  Queue("100", 3, "209901015123559");
  Queue("200", 0, "209901015123559");
  fs::rename(folders.send + "/100.try", folders.send + "/.100.removing");
  // A retry holds the retry file under .id.retrying.
  fs::rename(folders.send + "/200.try", folders.send + "/.200.retrying");
  // A held name whose id is no queue id is left alone and is not counted.
  test::WriteFile(folders.send + "/.x y.removing", "not a queue id");
  EXPECT_EQ(FinishInterruptedActions(folders, RealClock()), 2);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folders.send))
    if (!entry.is_directory()) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  // The retry file of 200 is back under its own name.
  EXPECT_EQ(left, (std::vector<std::string>{".x y.removing", "200", "200.log", "200.try"}));
  // The finished removal is logged as the operator's.
  EXPECT_NE(test::ReadFile(folders.mailLog).find("removed id=100 by=operator"), std::string::npos);
}

TEST_F(MailQueueTest, IdsThatAreNoSpoolNamesTouchNothing) {
  // A valid retry file in the start folder, reachable only through a path that leaves the send
  // folder.
  WriteFile(folders.start + "/victim.try", "TRY_:0\nTIME:1\nFROM:a\nRCPT:b\nFILE:x\n");
  for (const char* id : {"../victim", "../zelkomail.log", ".hidden", "x.try"}) {
    EXPECT_EQ(RemoveFromQueue(folders, id, RealClock()), QueueActionResult::BadId) << id;
    EXPECT_EQ(RetryNow(folders, id, RealClock()), QueueActionResult::BadId) << id;
  }
  // The refused ids touched nothing outside the send folder.
  EXPECT_TRUE(fs::exists(folders.start + "/victim.try"));
}

}  // namespace
}  // namespace zelko::mail
