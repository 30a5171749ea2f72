// Pid lines as the web server and the manager write them, and the start
// report shown to the operator.
#include "manager/core/start_log.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace zelko {
namespace {

// Reads through a memory stream over the bytes, and an empty input through an empty temporary
// file. ReadPidLine is called up to ten times and stops after the first nullopt, so each result
// ends in nullopt at end of input.
std::vector<std::optional<std::string>> ReadAllLines(const std::string& bytes) {
  std::FILE* file = ::fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb");
  if (bytes.empty()) file = std::tmpfile();
  std::vector<std::optional<std::string>> lines;
  for (int i = 0; i < 10; ++i) {
    lines.push_back(ReadPidLine(file));
    if (!lines.back()) break;
  }
  std::fclose(file);
  return lines;
}

TEST(ReadPidLine, LineEndsCarriageReturnsAndTheEnd) {
  using Lines = std::vector<std::optional<std::string>>;
  struct Case {
    std::string bytes;
    Lines lines;
  };
  // A CR before LF is dropped, a lone CR inside a line is removed ("1\r2" gives "12") and \x04
  // ends a line like LF. A last line without a line end is still returned.
  const Case cases[] = {
      {"", {std::nullopt}},
      {"123", {"123", std::nullopt}},  // the manager's own pid files: no line end
      {"12\n34\n", {"12", "34", std::nullopt}},
      {"12\r\n34\r\n", {"12", "34", std::nullopt}},
      {"12\n\n34\n", {"12", "", "34", std::nullopt}},  // an empty line ends the caller's walk
      {"12\x04"
       "34",
       {"12", "34", std::nullopt}},
      {"1\r2\n", {"12", std::nullopt}},
      {"\n", {"", std::nullopt}},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadAllLines(c.bytes), c.lines);
}

// A 5000-character line comes back in one call, not split across several reads.
TEST(ReadPidLine, LongLinesAreReadWhole) {
  std::string line(5000, '7');
  EXPECT_EQ(ReadAllLines(line + "\n")[0], line);
}

// The largest int, 2147483647, is accepted and one more is refused. Zero, signs, spaces and
// trailing letters are refused too.
TEST(ParsePid, OnlyPlainPositiveDecimalIds) {
  for (auto [text, pid] : {std::pair<const char*, int>{"1", 1}, {"4242", 4242}, {"2147483647", 2147483647}})
    EXPECT_EQ(ParsePid(text), pid) << text;
  for (const char* text : {"", "0", "-1", " 12", "12 ", "12a", "+5", "2147483648", "99999999999"})
    EXPECT_EQ(ParsePid(text), std::nullopt) << text;
}

class StartLog : public test::TempDirTest {};

// The log text is shown unchanged, CRLF included. A missing log gives the fixed start-failure
// message instead.
TEST_F(StartLog, ShowsTheWholeTextOrTheFixedMessage) {
  ScriptedOperator op;
  test::WriteFile(temp() / "error.log", "Port 80 is in use\r\nsecond line");
  ShowStartLog((temp() / "error.log").string(), op);
  ShowStartLog((temp() / "missing.log").string(), op);
  EXPECT_EQ(op.Shown(), (std::vector<std::string>{"Port 80 is in use\r\nsecond line", "Can't Starting Zelko Service"}));
}

}  // namespace
}  // namespace zelko
