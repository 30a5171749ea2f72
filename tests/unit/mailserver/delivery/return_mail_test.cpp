// Non-delivery reports: the four placements of the error log against golden
// files, the header and end-line rules as a table, and the file operation's
// removals, clash handling and failures.
#include "mailserver/queue/return_mail.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "mailserver/text/stamps.h"
#include "platform/clock.h"
#include "tests/support/local_date.h"
#include "tests/support/temp_dir.h"

namespace zelko::mail {
namespace {

namespace fs = std::filesystem;
using zelko::test::ReadFile;
using zelko::test::WriteFile;

// BuildReturnMail writes the postmaster and sender addresses into the report (see how the table
// below rewrites From: to pm@h and To: to s@c), so the golden reports depend on these two values.
const std::string kPostmaster = "postmaster@mail.zelko.test";
const std::string kSender = "alice@client.test";

// Golden files come in sets named after one base: the queued message (.eml), its error log (.log)
// and the expected report (.report), all under the folder that ZELKO_GOLDEN_DIR names at build
// time.
std::string Golden(const std::string& name) { return ReadFile(fs::path(ZELKO_GOLDEN_DIR) / name); }

// Every line gets CRLF, the last one too, so Crlf({"a", ""}) is "a\r\n\r\n", a line followed by a
// blank line.
std::string Crlf(std::initializer_list<std::string> lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\r\n";
  return out;
}

// A clock that stands still, so that stamps made one after the other can be
// equal; the local time is UTC.
class FrozenClock final : public Clock {
 public:
  // Now always answers the same instant, and LocalTime uses gmtime_r, so the stamp's date part is
  // the same on any machine whatever its time zone.
  std::optional<std::time_t> Now() override { return zelko::test::UtcTimestamp(2000, 3, 5, 7, 8, 9); }
  std::optional<std::tm> LocalTime(std::time_t when) override {
    std::tm t{};
    ::gmtime_r(&when, &t);
    return t;
  }
  // Any wait the code under test asks for returns at once.
  void Sleep(std::chrono::milliseconds) override {}
};

class ReturnMailFiles : public zelko::test::TempDirTest {
 protected:
  // Each test gets an empty spool folder inside its own temporary folder, so the file lists that
  // SpoolFiles returns start from nothing.
  void SetUp() override {
    TempDirTest::SetUp();
    m_spool = temp() / "s_spool";
    fs::create_directories(m_spool);
  }
  // The message `name` from the golden folder queued under "1234" with its
  // log and a retry file.
  TryRecord Queue(const std::string& name) {
    // Only the file path locates the message; its log and retry file are found by appending ".log"
    // and ".try" to it, and the tests below check that all three go together.
    TryRecord record{-1, "200003050070809", kPostmaster, kSender, "", (m_spool / "1234").string()};
    WriteFile(record.file, Golden(name + ".eml"));
    WriteFile(record.file + ".log", Golden(name + ".log"));
    WriteFile(record.file + ".try", "TRY_:10\n");
    return record;
  }
  // Sorting the names makes the lists comparable, because directory_iteration order is
  // unspecified.
  std::vector<std::string> SpoolFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_spool)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  FrozenClock m_clock;
  int m_random = 7;
  // The sources hold for the fixture's lifetime. The thread part is always 42, while the random
  // part starts at 7 and grows by one per call, so a stamp that is already taken is retried with
  // the next number.
  ScopedStampSources m_sources{StampSources{nullptr, [] { return 42L; }, [this] { return m_random++; }}};
  fs::path m_spool;
};

// The parameter is the base name of a golden set.
class GoldenReports : public ReturnMailFiles, public ::testing::WithParamInterface<const char*> {};

TEST_P(GoldenReports, ReplaceTheMessageWithTheReport) {
  TryRecord record = Queue(GetParam());
  ASSERT_TRUE(MakeReturnMail(record, m_spool.string(), m_clock));
  // Sunday 5 March 2000 07:08:09, thread 42, random 7.
  EXPECT_EQ(record.file, (m_spool / "200003050070809427").string());
  // Making the report removes the message, its log and its retry file, so only the report is left.
  EXPECT_EQ(SpoolFiles(), std::vector<std::string>{"200003050070809427"});
  EXPECT_EQ(ReadFile(record.file), Golden(std::string(GetParam()) + ".report"));
  EXPECT_EQ(record.tryCount, -1);
  EXPECT_EQ(record.from, kPostmaster);
  EXPECT_EQ(record.rcpt, kSender);
}

// Each value names a golden set, one for each place the error-log block can take in a message.
INSTANTIATE_TEST_SUITE_P(Placements, GoldenReports,
                         ::testing::Values("plain", "mime_quoted", "mime_no_boundary", "mime_unmatched_boundary"));

TEST_F(ReturnMailFiles, AClashMakesANewStampInsteadOfReplacingAFile) {
  WriteFile(m_spool / "200003050070809427", "another report");
  WriteFile(m_spool / "200003050070809428", "and another");
  TryRecord record = Queue("plain");
  // Stamps ending 427 and 428 are taken, so random values 7 and 8 clash, and 9 gives ...429 while
  // both existing files stay untouched.
  ASSERT_TRUE(MakeReturnMail(record, m_spool.string(), m_clock));
  EXPECT_EQ(record.file, (m_spool / "200003050070809429").string());
  EXPECT_EQ(ReadFile(m_spool / "200003050070809427"), "another report");
  EXPECT_EQ(ReadFile(m_spool / "200003050070809428"), "and another");
  EXPECT_EQ(ReadFile(record.file), Golden("plain.report"));
}

// A log is made with its first line: a message without one is returned
// with an empty error log (the block then holds only the returned header),
// while a log that is there but cannot be read changes nothing.
TEST_F(ReturnMailFiles, AMissingLogIsAnEmptyOne) {
  // The expected report for a message without a log is the golden report with the log's text cut
  // out. The ASSERT makes sure the log appears in it word for word, so the erase removes the right
  // bytes.
  std::string withoutLog = Golden("plain.report");
  const std::string logLine = Golden("plain.log");
  ASSERT_NE(withoutLog.find(logLine), std::string::npos);
  withoutLog.erase(withoutLog.find(logLine), logLine.size());
  struct Case {
    const char* what;
    std::function<void(const std::string& log)> change;
    bool made;
    std::vector<std::string> left;
  };
  // When the log path is a directory, it exists but cannot be read as a file. The report is then
  // not made, and the message, log and retry file all stay.
  const Case cases[] = {
      {"never made", [](const std::string& log) { fs::remove(log); }, true, {"200003050070809427"}},
      {"cannot be read",
       [](const std::string& log) {
         fs::remove(log);
         fs::create_directory(log);
       },
       false,
       {"1234", "1234.log", "1234.try"}},
  };
  for (const Case& c : cases) {
    fs::remove_all(m_spool);
    fs::create_directories(m_spool);
    TryRecord record = Queue("plain");
    c.change(record.file + ".log");
    // A copy of the record is taken so that a failed call can be checked for leaving record.file
    // where it was.
    const TryRecord before = record;
    EXPECT_EQ(MakeReturnMail(record, m_spool.string(), m_clock), c.made) << c.what;
    EXPECT_EQ(SpoolFiles(), c.left) << c.what;
    if (c.made) {
      EXPECT_EQ(ReadFile(record.file), withoutLog) << c.what;
    } else {
      EXPECT_EQ(record.file, before.file) << c.what;
    }
  }
}

TEST_F(ReturnMailFiles, AMissingMessageChangesNothing) {
  // The file "gone" is never made, so there is no message to return, and nothing may appear in the
  // spool.
  TryRecord record{-1, "t", kPostmaster, kSender, "", (m_spool / "gone").string()};
  EXPECT_FALSE(MakeReturnMail(record, m_spool.string(), m_clock));
  EXPECT_EQ(record.file, (m_spool / "gone").string());
  EXPECT_TRUE(SpoolFiles().empty());
}

TEST_F(ReturnMailFiles, ASpoolFolderThatCannotBeWrittenKeepsTheMessage) {
  TryRecord record = Queue("plain");
  // The spool path given is a regular file, so no report can be written into it, and the queued
  // message must survive untouched.
  WriteFile(temp() / "file", "");
  EXPECT_FALSE(MakeReturnMail(record, (temp() / "file").string(), m_clock));
  EXPECT_EQ(SpoolFiles(), (std::vector<std::string>{"1234", "1234.log", "1234.try"}));
}

TEST_F(ReturnMailFiles, AMessageWithoutRetryFileIsReturnedToo) {
  TryRecord record = Queue("plain");
  fs::remove(record.file + ".try");
  ASSERT_TRUE(MakeReturnMail(record, m_spool.string(), m_clock));
  EXPECT_EQ(SpoolFiles(), std::vector<std::string>{"200003050070809427"});
}

TEST_F(ReturnMailFiles, TheHalvesLetTheReportBeQueuedBeforeTheMessageGoes) {
  TryRecord record = Queue("plain");
  // WriteReturnMail only adds the report and returns its path, so both the message and the report
  // exist at once. RemoveQueuedMessage then drops the message's three files, and calling it a
  // second time on files that are gone changes nothing.
  auto report = WriteReturnMail(record, m_spool.string(), m_clock);
  ASSERT_TRUE(report);
  EXPECT_EQ(SpoolFiles(), (std::vector<std::string>{"1234", "1234.log", "1234.try", "200003050070809427"}));
  RemoveQueuedMessage(record.file);
  RemoveQueuedMessage(record.file);
  EXPECT_EQ(SpoolFiles(), std::vector<std::string>{"200003050070809427"});
  EXPECT_EQ(ReadFile(*report), Golden("plain.report"));
}

// The name becomes the test's name through the generator lambda at the end of the table, so it
// must stay a valid test name and be unique.
struct BuildCase {
  const char* name;
  std::string message;
  std::string report;
};

class BuildReturnMailTable : public ::testing::TestWithParam<BuildCase> {};

TEST_P(BuildReturnMailTable, Report) {
  // The log "L\n" comes out as the line "L" with CRLF inside kBlock; "pm@h" and "s@c" take the
  // postmaster's and the sender's places.
  EXPECT_EQ(BuildReturnMail(GetParam().message, "L\n", "pm@h", "s@c"), GetParam().report);
}

// kBlock runs up to the log's line, each Marked line repeats one line of the original header, and
// kEnd closes the block.
const std::string kBlock = Crlf({"<pre>###############################################", "# Error log",
                                 "###############################################", "", "L"});
const std::string kEnd = Crlf({"###############################################</pre>", ""});
// Each returned header line is prefixed with the two marker bytes and followed by an empty line.
std::string Marked(const std::string& line) { return "\xA1\xB7" + line + "\r\n\r\n"; }

// From the cases: a header without Subject: keeps its fields, while Subject:, From: and To: are
// replaced, and only fields that start with these names count. A "." ends the message only as its
// last line. In a plain message the block follows the header. In MIME only the first boundary=
// counts, and the block goes after the blank line that ends that part's header. A MIME message
// with no such part header gets no block at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, BuildReturnMailTable,
    ::testing::Values(
        BuildCase{"no_subject_stays_without", Crlf({"X: 1", "", "b", "."}),
                  Crlf({"X: 1", ""}) + kBlock + Marked("X: 1") + kEnd + Crlf({"b"})},
        BuildCase{"only_field_starts_match", Crlf({"X-From: a", " To: b", "", "."}),
                  Crlf({"X-From: a", " To: b", ""}) + kBlock + Marked("X-From: a") + Marked(" To: b") + kEnd},
        BuildCase{"lf_only_lines_and_no_end_marker", "Subject: x\nFrom: y\n\nbody",
                  Crlf({"Subject: Return Mail: Nondeliverable mail", "From: pm@h", ""}) + kBlock +
                      Marked("Subject: x") + Marked("From: y") + kEnd + Crlf({"body"})},
        BuildCase{"header_only_message_keeps_its_block", Crlf({"To: z", "."}),
                  Crlf({"To: s@c"}) + kBlock + Marked("To: z") + kEnd},
        BuildCase{"dot_in_header_with_bytes_after", Crlf({"A: 1", ".", "", "."}),
                  Crlf({"A: 1", ".", ""}) + kBlock + Marked("A: 1") + kEnd},
        BuildCase{"final_dot_without_line_end", Crlf({"A: 1", "", "b"}) + ".",
                  Crlf({"A: 1", ""}) + kBlock + Marked("A: 1") + kEnd + Crlf({"b"})},
        BuildCase{"dot_then_blank_is_not_the_end", Crlf({"A: 1", "", ".", ""}),
                  Crlf({"A: 1", ""}) + kBlock + Marked("A: 1") + kEnd + Crlf({".", ""})},
        BuildCase{"mime_flag_set_after_the_boundary_line", Crlf({"B: boundary=q", "MIME-Version: 1.0", "", "x", "."}),
                  Crlf({"B: boundary=q", "MIME-Version: 1.0", ""}) + kBlock + Marked("B: boundary=q") +
                      Marked("MIME-Version: 1.0") + kEnd + Crlf({"x"})},
        BuildCase{"mime_message_ends_in_part_header",
                  Crlf({"MIME-Version: 1.0", "C: boundary=\"b\"", "", "--b", "Content-Type: text/plain", "."}),
                  Crlf({"MIME-Version: 1.0", "C: boundary=\"b\"", "", "--b", "Content-Type: text/plain"})},
        BuildCase{
            "mime_boundary_only_the_first_taken",
            Crlf({"MIME-Version: 1.0", "C: boundary=\"one\"", "D: boundary=\"two\"", "", "--two", "", "--one", "", "x",
                  "."}),
            Crlf({"MIME-Version: 1.0", "C: boundary=\"one\"", "D: boundary=\"two\"", "", "--two", "", "--one", ""}) +
                kBlock + Marked("MIME-Version: 1.0") + Marked("C: boundary=\"one\"") + Marked("D: boundary=\"two\"") +
                kEnd + Crlf({"x"})},
        BuildCase{"mime_header_only", Crlf({"MIME-Version: 1.0", "."}), Crlf({"MIME-Version: 1.0"})},
        BuildCase{"lone_quote_boundary", Crlf({"MIME-Version: 1.0", "C: boundary=\"", "", "--", "", "x", "."}),
                  Crlf({"MIME-Version: 1.0", "C: boundary=\"", "", "--", ""}) + kBlock + Marked("MIME-Version: 1.0") +
                      Marked("C: boundary=\"") + kEnd + Crlf({"x"})}),
    [](const auto& info) { return std::string(info.param.name); });

// Log lines ending in LF or in CRLF both come out with CRLF, and a line that already starts with
// the marker bytes is kept as it is, not marked again.
TEST(ErrorLogBlock, KeepsMarkersAndEndsEveryLogLineWithCrLf) {
  EXPECT_EQ(ErrorLogBlock("[1] : a\n\xA1\xB7"
                          "b\r\n"),
            Crlf({"<pre>###############################################", "# Error log",
                  "###############################################", "", "[1] : a",
                  "\xA1\xB7"
                  "b",
                  "###############################################</pre>", ""}));
}

}  // namespace
}  // namespace zelko::mail
