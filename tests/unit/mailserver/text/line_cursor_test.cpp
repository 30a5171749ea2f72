// The in-memory line cursor cuts lines exactly as ReadLine does on a file.
#include "mailserver/text/line_cursor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <vector>

#include "mailserver/text/line_buffer.h"

namespace zelko::mail {
namespace {

// Collects every line that LineCursor yields from the bytes held in memory.
std::vector<std::string> CursorLines(const std::string& bytes) {
  std::vector<std::string> lines;
  LineCursor cursor(bytes);
  while (auto line = cursor.Next()) lines.push_back(*line);
  return lines;
}

// Sends the same bytes through ReadLine. They are written to an anonymous temporary file and then
// rewound, because the write leaves the position at the end and reading must start at byte 0.
std::vector<std::string> ReadLineLines(const std::string& bytes) {
  std::vector<std::string> lines;
  std::FILE* file = std::tmpfile();
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::rewind(file);
  LineBuffer buffer;
  while (auto line = ReadLine(buffer, file)) lines.emplace_back(*line);
  std::fclose(file);
  return lines;
}

TEST(LineCursor, CutsLikeReadLine) {
  // These are edge cases around CR, LF, the 0x04 byte and dot lines, including inputs that stop in
  // the middle of a sequence, such as a lone CR as the very last byte.
  const std::vector<std::string> cases = {"",
                                          "a",
                                          "a\n",
                                          "a\r\nb\r\n",
                                          "\n\n",
                                          "a\x04"
                                          "b",
                                          "a\r\r\nb",
                                          "a\rb\n",
                                          "\r",
                                          "\r\n",
                                          "last no end",
                                          "x\n\r",
                                          "\r\r",
                                          "a\n\x04",
                                          "\x04\x04",
                                          "..\r\n.\r\n",
                                          "a\r\x04z\r"};
  for (const auto& bytes : cases) EXPECT_EQ(CursorLines(bytes), ReadLineLines(bytes)) << '"' << bytes << '"';
}

TEST(LineCursor, CutsLikeReadLineOnRandomBytes) {
  // A fixed seed makes every round reproducible, and the round number is printed with a failure.
  std::mt19937 random(8);
  // The array is brace-initialised without a terminator, so sizeof is 6 and the NUL entry is one
  // of the bytes drawn.
  const char alphabet[] = {'a', '.', '\r', '\n', '\x04', '\0'};
  for (int round = 0; round < 500; ++round) {
    // Lengths run from 0 to 23 bytes, so empty input is drawn too.
    std::string bytes(random() % 24, ' ');
    for (char& c : bytes) c = alphabet[random() % sizeof alphabet];
    ASSERT_EQ(CursorLines(bytes), ReadLineLines(bytes)) << round;
  }
}

TEST(LineCursor, AtEndOnlyAfterTheLastByte) {
  LineCursor cursor("a\n.\n");
  cursor.Next();
  // After the first line, ".\n" is still unread, so the cursor is not at its end even though only
  // a lone dot line remains.
  EXPECT_FALSE(cursor.AtEnd());
  cursor.Next();
  EXPECT_TRUE(cursor.AtEnd());
}

}  // namespace
}  // namespace zelko::mail
