// Retry files and logs: the reader's rules as a table, written files against
// golden files, and the wrappers' failure paths.
#include "mailserver/queue/try_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include "platform/clock.h"
#include "tests/support/local_date.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace zelko::mail {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::WriteFile;

// Reads a golden file from the folder named by ZELKO_GOLDEN_DIR.
std::string Golden(const std::string& name) { return ReadFile(fs::path(ZELKO_GOLDEN_DIR) / name); }

// Replaces every occurrence; the next search starts after the inserted text, so a replacement that
// contains from cannot loop.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// read says whether parsing succeeds; tryCount and rcpt vary by row, while the other fields must
// always match kFull.
struct ReadCase {
  const char* name;
  std::string bytes;
  bool read;
  std::int32_t tryCount = 0;
  std::string rcpt = "b@y.test";
};

// All five keys, one per line, with count 3.
const std::string kFull = "TRY_:3\nTIME:200003050070809\nFROM:a@x.test\nRCPT:b@y.test\nFILE:/s/1\n";

class ParseTryFileTable : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ParseTryFileTable, FollowsTheReaderRules) {
  const ReadCase& c = GetParam();
  auto record = ParseTryFile(c.bytes);
  ASSERT_EQ(record.has_value(), c.read);
  if (!record) return;
  EXPECT_EQ(record->tryCount, c.tryCount);
  EXPECT_EQ(record->time, "200003050070809");
  EXPECT_EQ(record->from, "a@x.test");
  EXPECT_EQ(record->rcpt, c.rcpt);
  EXPECT_EQ(record->file, "/s/1");
  // Parsing never fills backup.
  EXPECT_EQ(record->backup, "");
}

// Keys match in any case and any order; LF, CRLF or EOT end a line; unknown lines are skipped; a
// later value replaces an earlier one, yet a later empty value fails; the count skips blanks,
// takes a sign, ignores a tail, is 0 without digits and clamps to int32; rcpt is cut to 200 bytes;
// kFull.substr(7) drops its 7-byte "TRY_:3\n".
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseTryFileTable,
    ::testing::Values(
        ReadCase{"complete", kFull, true, 3},
        ReadCase{"other_order", "FILE:/s/1\nRCPT:b@y.test\nTRY_:3\nFROM:a@x.test\nTIME:200003050070809\n", true, 3},
        ReadCase{"lower_and_mixed_case_keys", "try_:3\ntime:200003050070809\nFrom:a@x.test\nrCpT:b@y.test\nfile:/s/1\n",
                 true, 3},
        ReadCase{"crlf_lines_and_no_last_line_end",
                 "TRY_:3\r\nTIME:200003050070809\r\nFROM:a@x.test\r\nRCPT:b@y.test\r\nFILE:/s/1", true, 3},
        ReadCase{"eot_ends_a_line",
                 "TRY_:3\x04TIME:200003050070809\x04"
                 "FROM:a@x.test\nRCPT:b@y.test\nFILE:/s/1\n",
                 true, 3},
        ReadCase{"other_lines_ignored", "# note\n\nTRY\nTRY_:3\n" + kFull.substr(7) + "XFILE:/t\n", true, 3},
        ReadCase{"later_line_wins", kFull + "TRY_:-4\nRCPT:c@z.test\n", true, -4, "c@z.test"},
        ReadCase{"later_value_fills_an_empty_one", "RCPT:\n" + kFull, true, 3},
        ReadCase{"later_empty_value_fails", kFull + "FROM:\n", false},
        ReadCase{"percent_stays", Replace(kFull, "b@y.test", "b%s%n@y.test"), true, 3, "b%s%n@y.test"},
        ReadCase{"count_minus_one", Replace(kFull, "TRY_:3", "TRY_:-1"), true, -1},
        ReadCase{"count_blanks_sign_and_tail", Replace(kFull, "TRY_:3", "TRY_:  +12abc"), true, 12},
        ReadCase{"count_not_a_number_is_zero", Replace(kFull, "TRY_:3", "TRY_:x"), true, 0},
        ReadCase{"count_clamped", Replace(kFull, "TRY_:3", "TRY_:-99999999999999999999"), true, INT32_MIN},
        ReadCase{"rcpt_cut_to_200", Replace(kFull, "b@y.test", std::string(250, 'r')), true, 3, std::string(200, 'r')},
        ReadCase{"file_missing", kFull.substr(0, kFull.find("FILE:")), false},
        ReadCase{"from_empty", Replace(kFull, "FROM:a@x.test", "FROM:"), false},
        ReadCase{"count_empty", Replace(kFull, "TRY_:3", "TRY_:"), false},
        ReadCase{"key_without_colon", Replace(kFull, "TIME:", "TIME "), false}, ReadCase{"empty_file", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FormatTryFile, GivesTheLinesInOrder) {
  // The text must match the golden file byte for byte and read back with count -1 and the '%' in
  // rcpt intact.
  TryRecord record{-1,
                   "200003050070809",
                   "postmaster@mail.example.test",
                   "100%user@example.test",
                   "/b/x",
                   "@SPOOL@/2000030500708091234567"};
  TryFileText text = FormatTryFile(record);
  EXPECT_TRUE(text.complete);
  EXPECT_EQ(text.bytes, Golden("report_count_minus_one.try"));
  auto back = ParseTryFile(text.bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->tryCount, -1);
  EXPECT_EQ(back->rcpt, record.rcpt);
}

TEST(FormatTryFile, StopsAtTheFirstEmptyField) {
  // Writing stops at the first empty field: no TIME leaves only the TRY_ line, no FROM stops after
  // TIME, and an empty rcpt leaves complete false.
  EXPECT_EQ(FormatTryFile(TryRecord{0, "", "a", "b", "", "f"}).bytes, "TRY_:0\n");
  EXPECT_EQ(FormatTryFile(TryRecord{0, "t", "", "b", "", "f"}).bytes, "TRY_:0\nTIME:t\n");
  EXPECT_FALSE(FormatTryFile(TryRecord{0, "t", "a", "", "", "f"}).complete);
}

TEST(LogLines, HaveTheirTwoForms) {
  // Log entries are a bracketed stamp, ' : ' and the text, ending in LF; problem lines take a
  // two-byte prefix and end in CRLF, and empty text yields nothing.
  EXPECT_EQ(FormatLogEntry("200003050070809", "Local Processing Error"),
            "[200003050070809] : Local Processing Error\n");
  EXPECT_EQ(FormatProblemLine("RCPT TO : a@b"), "\xA1\xB7RCPT TO : a@b\r\n");
  EXPECT_EQ(FormatProblemLine(""), "");
}

class TryFileFiles : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    m_spool = (temp() / "s_spool").string();
  }
  // UTC keeps the stamps in the expected text independent of the machine's zone.
  test::ScopedTimeZone m_utc{"UTC"};
  // Sunday 5 March 2000, 07:08:09 UTC.
  ManualClock m_clock{test::UtcTimestamp(2000, 3, 5, 7, 8, 9)};
  std::string m_spool;
};

// A log is made with its first line: the retry file alone makes none.
TEST_F(TryFileFiles, WritesTheGoldenRetryFileInMissingFoldersAndNoLog) {
  // Without log text, WriteTryFile makes the missing spool folder, writes the golden bytes with
  // @SPOOL@ filled in, and makes no .log.
  TryRecord record{-1,
                   "200003050070809",
                   "postmaster@mail.example.test",
                   "100%user@example.test",
                   "/b/x",
                   m_spool + "/2000030500708091234567"};
  ASSERT_TRUE(WriteTryFile(record));
  EXPECT_EQ(ReadFile(record.file + ".try"), Replace(Golden("report_count_minus_one.try"), "@SPOOL@", m_spool));
  EXPECT_FALSE(fs::exists(record.file + ".log"));
  // Reading back sets file from the FILE line and leaves backup empty.
  auto back = ReadTryFile(record.file + ".try");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->tryCount, -1);
  EXPECT_EQ(back->rcpt, "100%user@example.test");
  EXPECT_EQ(back->file, record.file);
  EXPECT_EQ(back->backup, "");
}

TEST_F(TryFileFiles, ReplacesTheRetryFileAndAppendsTheMessageToTheLog) {
  TryRecord record{2, "200003050070809", "a@x.test", "b@y.test", "", m_spool + "/m"};
  // The first and third calls append a log line; the empty text of the second appends none but
  // still replaces the retry file, and afterwards only m.try and m.log stand in the folder.
  ASSERT_TRUE(WriteTryFile(record, "first", m_clock));
  record.tryCount = 3;
  ASSERT_TRUE(WriteTryFile(record, "", m_clock));
  ASSERT_TRUE(WriteTryFile(record, "Local Processing Error", m_clock));
  EXPECT_EQ(ReadTryFile(record.file + ".try")->tryCount, 3);
  // NowStamp waits 1 ms on the manual clock, so both lines carry 07:08:09.
  EXPECT_EQ(ReadFile(record.file + ".log"), "[200003050070809] : first\n[200003050070809] : Local Processing Error\n");
  // No temporary file of the replacements stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(m_spool), fs::directory_iterator()), 2);
}

TEST_F(TryFileFiles, AnIncompleteRecordLeavesTheGoldenShortFileAndFails) {
  // An empty rcpt still writes the fields before it, matching the golden short file, but the call
  // fails, the text is never logged, and the short file reads as nothing.
  TryRecord record{0, "200003050070809", "sender@example.test", "", "", m_spool + "/m"};
  EXPECT_FALSE(WriteTryFile(record, "never logged", m_clock));
  EXPECT_EQ(ReadFile(record.file + ".try"), Golden("rcpt_missing.try"));
  EXPECT_FALSE(fs::exists(record.file + ".log"));
  EXPECT_FALSE(ReadTryFile(record.file + ".try"));
}

TEST_F(TryFileFiles, AnEmptyFileWritesNothing) {
  // An empty file path fails before any folder is made.
  EXPECT_FALSE(WriteTryFile(TryRecord{0, "t", "a", "b", "", ""}, "x", m_clock));
  EXPECT_FALSE(fs::exists(m_spool));
}

TEST_F(TryFileFiles, ValuesThatWouldAddLinesAreRefused) {
  // The reader ends a line at each of LF, EOT and CR, so any of them would let rcpt add its own
  // FILE line; such a record is refused before any folder is made, while '%' passes.
  for (std::string bad : {"\n", "\x04", "\r"}) {
    TryRecord record{0, "200003050070809", "a@x.test", "b@y.test" + bad + "FILE:/etc/passwd", "", m_spool + "/m"};
    EXPECT_FALSE(FitsTryFile(record));
    EXPECT_FALSE(WriteTryFile(record));
    EXPECT_FALSE(fs::exists(m_spool));
  }
  EXPECT_TRUE(FitsTryFile(TryRecord{0, "t", "a%s", "b", "", "/f"}));
}

// The retry file keeps the message in the queue: a log line that cannot be
// written is lost, never the stepped count.
TEST_F(TryFileFiles, ALogThatCannotBeWrittenLosesTheLineNotTheRetryFile) {
  // Making the .log path a folder makes the append fail; the write still succeeds, and count 2
  // stands.
  TryRecord record{1, "200003050070809", "a@x.test", "b@y.test", "", m_spool + "/m"};
  ASSERT_TRUE(WriteTryFile(record));
  fs::create_directory(record.file + ".log");
  record.tryCount = 2;
  EXPECT_TRUE(WriteTryFile(record, "x", m_clock));
  EXPECT_EQ(ReadTryFile(record.file + ".try")->tryCount, 2);
  EXPECT_TRUE(fs::is_directory(record.file + ".log"));
}

TEST_F(TryFileFiles, ReadingFailsWithoutAFileOrPath) {
  // Both an empty path and a missing file give nullopt.
  EXPECT_FALSE(ReadTryFile(""));
  EXPECT_FALSE(ReadTryFile(m_spool + "/none.try"));
}

TEST_F(TryFileFiles, AppendLogMixesWithTimeStampedLines) {
  std::string message = m_spool + "/m";
  // An empty message path appends nothing; AppendLog lines carry no stamp and mix with the stamped
  // line of WriteTryFile, while empty text adds no line.
  AppendLog("", "nothing");
  AppendLog(message, "RCPT User not Found (RCPT user not Zelko user!!!)");
  m_clock.Set(952240090);
  ASSERT_TRUE(WriteTryFile(TryRecord{1, "200003050070810", "a@x.test", "b@y.test", "", message},
                           "Mail Send failed. (socket error or local error supposed)", m_clock));
  AppendLog(message, "Connect failed (mx.example.test) : Server no Response.");
  AppendLog(message, "");
  EXPECT_EQ(ReadFile(message + ".log"), Golden("mixed.log"));
}

TEST_F(TryFileFiles, AppendLogWithEmptyTextMakesNoLog) {
  std::string message = m_spool + "/deep/m";
  // Empty text makes neither the log nor any of its folders.
  AppendLog(message, "");
  EXPECT_FALSE(fs::exists(message + ".log"));
  EXPECT_FALSE(fs::exists(m_spool));
}

// Every reader of a log takes a missing one (no line written yet) for an
// empty one; one that is there but cannot be read is no answer.
TEST_F(TryFileFiles, ReadLogTakesAMissingLogForAnEmptyOne) {
  // A missing log reads as empty, an existing one as its bytes, and one that cannot be read, here
  // a folder, as nullopt.
  struct Case {
    const char* what;
    std::function<void(const std::string& log)> make;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"none yet", [](const std::string&) {}, ""},
      {"its lines", [](const std::string& log) { WriteFile(log, "\xA1\xB7one\r\n[1] : two\n"); },
       "\xA1\xB7one\r\n[1] : two\n"},
      {"made empty by an earlier version", [](const std::string& log) { WriteFile(log, ""); }, ""},
      {"unreadable (a folder)", [](const std::string& log) { fs::create_directories(log); }, std::nullopt},
  };
  for (const Case& c : cases) {
    // Each case gets its own message name, so one case's log does not reach another.
    std::string message = m_spool + "/" + c.what;
    fs::create_directories(m_spool);
    c.make(message + ".log");
    EXPECT_EQ(ReadLog(message), c.expected) << c.what;
  }
  // Even a missing folder reads as an empty log.
  EXPECT_EQ(ReadLog(m_spool + "/no-folder/m"), "");
}

}  // namespace
}  // namespace zelko::mail
