// The mail log: its line format, rotation by size, whole lines from many
// threads, and a full disk that drops lines without waiting.
#include "mailserver/queue/mail_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/local_date.h"
#include "tests/support/temp_dir.h"

namespace zelko::mail {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;

// Splits at each newline with getline, so no line keeps its '\n' and the last one adds no empty
// element.
std::vector<std::string> Lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The value given to Field and the exact text it must become after 'e '.
struct FieldCase {
  std::string value;
  std::string written;
};

TEST(MailLogText, ValuesAreQuotedAndEscapedSoThatALineStaysOneLine) {
  // Bare when plain; quoted when empty or holding blanks; quote and backslash get a backslash; CR,
  // LF, NUL and DEL become \xNN, so a forged second log line stays inside one field.
  const FieldCase cases[] = {
      {"mx.remote.test", "k=mx.remote.test"},
      {"", "k=\"\""},
      {"two words", "k=\"two words\""},
      {"say \"hi\"", "k=\"say \\\"hi\\\"\""},
      {"a\r\n2026-12-14 00:00:00 +0000 delivered id=x", "k=\"a\\x0d\\x0a2026-12-14 00:00:00 +0000 delivered id=x\""},
      {"back\\slash", "k=back\\\\slash"},
      {std::string("nul\0byte", 8), "k=nul\\x00byte"},
      {"del\x7f", "k=del\\x7f"},
  };
  for (const FieldCase& c : cases) EXPECT_EQ(MailLogText("e").Field("k", c.value).text(), "e " + c.written) << c.value;
}

TEST(MailLogText, RepliesLoseTheirLineEndsAndJoinTheirLines) {
  // A trailing CRLF is cut and an inner CRLF becomes ' / ', while a lone LF is escaped like any
  // other control byte.
  EXPECT_EQ(MailLogText("e").Reply("reply", "451 4.3.0 Try again later\r\n").text(),
            "e reply=\"451 4.3.0 Try again later\"");
  EXPECT_EQ(MailLogText("e").Reply("reply", "250-first\r\n250 second\r\n").text(),
            "e reply=\"250-first / 250 second\"");
  EXPECT_EQ(MailLogText("e").Reply("reply", "550 bare\nline").text(), "e reply=\"550 bare\\x0aline\"");
}

TEST(MailLogText, AddressesStandInAngleBrackets) {
  EXPECT_EQ(MailLogText("queued").Id("123").Address("to", "carol@remote.test").Field("size", 42).text(),
            "queued id=123 to=<carol@remote.test> size=42");
}

TEST(MailLogLine, CarriesDateTimeAndZoneOffset) {
  // The zone comes from tm_gmtoff alone: -12600 seconds is written -0330 and 32400 is +0900.
  std::tm t = test::LocalDate(2026, 12, 4, 9, 5, 7);
  t.tm_gmtoff = -(3 * 3600 + 30 * 60);
  EXPECT_EQ(FormatMailLogLine(t, "connect client=127.0.0.1"), "2026-12-04 09:05:07 -0330 connect client=127.0.0.1\n");
  t.tm_gmtoff = 9 * 3600;
  EXPECT_EQ(FormatMailLogLine(t, "x"), "2026-12-04 09:05:07 +0900 x\n");
  EXPECT_EQ(FormatLocalIso(t), "2026-12-04T09:05:07");
}

class MailLogWriterTest : public test::TempDirTest {};

TEST_F(MailLogWriterTest, RotatesBeforeALineWouldPassTheLimitAndKeepsTheNewestFiles) {
  const fs::path path = temp() / kMailLogName;
  // 25-byte lines fill 100 bytes at exactly four, so the fifth rotates first; 20 lines make five
  // files, and only 2 rotated ones are kept.
  MailLogWriter writer(path.string(), MailLogLimits{100, 2});
  for (int i = 0; i < 20; ++i) {
    char line[32];
    std::snprintf(line, sizeof line, "line %02d of twenty-five!!\n", i);  // 25 bytes
    ASSERT_TRUE(writer.Append(line));
  }
  // Four lines a file: 16..19 now, 12..15 and 8..11 before; older ones gone.
  EXPECT_EQ(Lines(path).front(), "line 16 of twenty-five!!");
  EXPECT_EQ(Lines(RotatedMailLogPath(path.string(), 1)).front(), "line 12 of twenty-five!!");
  EXPECT_EQ(Lines(RotatedMailLogPath(path.string(), 2)).front(), "line 08 of twenty-five!!");
  EXPECT_FALSE(fs::exists(RotatedMailLogPath(path.string(), 3)));
  // Exactly 100 bytes: a line that only reaches the limit is still written before rotating.
  for (const std::string& file : {path.string(), RotatedMailLogPath(path.string(), 1)})
    EXPECT_EQ(fs::file_size(file), 100u) << file;
}

TEST_F(MailLogWriterTest, FollowsTheFileThePathNamesWhenItWasMovedAway) {
  const fs::path path = temp() / kMailLogName;
  // After the rename, the next line makes a new file under the path instead of going to the moved
  // one.
  MailLogWriter writer(path.string());
  ASSERT_TRUE(writer.Append("one\n"));
  fs::rename(path, temp() / "kept");
  ASSERT_TRUE(writer.Append("two\n"));
  EXPECT_EQ(ReadFile(temp() / "kept"), "one\n");
  EXPECT_EQ(ReadFile(path), "two\n");
}

TEST_F(MailLogWriterTest, AMissingFolderOrAFullDiskDropsTheLine) {
  // Append returns false on a drop; the missing folder is not created, and /dev/full fails writes
  // with ENOSPC.
  MailLogWriter missing((temp() / "no" / kMailLogName).string());
  EXPECT_FALSE(missing.Append("lost\n"));
  MailLogWriter full("/dev/full");
  EXPECT_FALSE(full.Append("lost\n"));
}

TEST_F(MailLogWriterTest, WriteMailLogWithoutAPathWritesNothing) {
  // The real clock's time is checked only by shape, with a signed four-digit offset.
  WriteMailLog(RealClock(), "", MailLogText("connect"));
  WriteMailLog(RealClock(), (temp() / kMailLogName).string(), MailLogText("connect").Field("client", "127.0.0.1"));
  std::vector<std::string> lines = Lines(temp() / kMailLogName);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      std::regex_match(lines[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4} connect client=127\.0\.0\.1)")))
      << lines[0];
}

// Many threads through one writer, rotating all the while: every line
// arrives whole, and with enough files kept none is lost.
TEST_F(MailLogWriterTest, LinesOfManyThreadsStayWholeAcrossRotations) {
  const fs::path path = temp() / kMailLogName;
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  // About 16000 lines of roughly 45 bytes fill about a dozen 64 KiB files, so rotation runs often,
  // and keeping 100 loses none.
  MailLogWriter writer(path.string(), MailLogLimits{64 * 1024, 100});
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&writer, t] {
      for (int i = 0; i < kLines; ++i) {
        // Lines of different lengths, so a torn write would show.
        std::string line = "thread=" + std::to_string(t) + " line=" + std::to_string(i) +
                           " pad=" + std::string(static_cast<std::size_t>(i % 37), 'x') + " end\n";
        // The result is ignored; a drop shows in the final count instead.
        writer.Append(line);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::string> seen;
  const std::regex whole(R"(thread=(\d) line=(\d+) pad=x* end)");
  // Walks from 100 down to 0, where 0 is the live file; unused numbers are skipped.
  for (int number = 100; number >= 0; --number) {
    fs::path file = number == 0 ? path : fs::path(RotatedMailLogPath(path.string(), number));
    if (!fs::exists(file)) continue;
    EXPECT_LE(fs::file_size(file), 64u * 1024);
    for (const std::string& line : Lines(file)) {
      std::smatch match;
      // A torn or interleaved line fails the whole-line pattern.
      ASSERT_TRUE(std::regex_match(line, match, whole)) << line;
      // A key seen before makes insert's second false, which catches a line written twice.
      EXPECT_TRUE(seen.insert(match[1].str() + ":" + match[2].str()).second) << line;
    }
  }
  // 8 threads by 2000 lines: 16000 distinct keys means no line was lost.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace zelko::mail
