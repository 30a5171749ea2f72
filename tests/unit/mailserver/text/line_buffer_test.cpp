// ReadLine over real files: line ends, growth of the buffer, the 0x04 byte.
#include "mailserver/text/line_buffer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "tests/support/temp_dir.h"

namespace zelko::mail {
namespace {

// Each test gets its own LineBuffer, kept across ReadAll calls so that its capacity can be checked
// afterwards.
class ReadLineTest : public test::TempDirTest {
 protected:
  std::vector<std::string> ReadAll(const std::string& content) {
    auto path = temp() / "lines.txt";
    test::WriteFile(path, content);
    // The file is opened in binary mode so CR bytes reach ReadLine untranslated, and the fclose
    // deleter closes it on every return path.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
    EXPECT_TRUE(file);
    std::vector<std::string> lines;
    while (auto line = ReadLine(m_buffer, file.get())) lines.emplace_back(*line);
    return lines;
  }
  LineBuffer m_buffer;
};

TEST_F(ReadLineTest, SplitsLines) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"crlf ends", "one\r\ntwo\r\n", {"one", "two"}},
      {"last line without end", "one\ntwo", {"one", "two"}},
      {"empty line in the middle", "a\n\nb\n", {"a", "", "b"}},
      {"eot ends a line",
       std::string("a\x04"
                   "b\n"),
       {"a", "b"}},
      {"only the first of two crs is dropped", "a\r\rb\n", {"a\rb"}},
      {"empty file", "", {}},
  };
  // All cases share one expectation, so the case name is printed with a failure.
  for (const Case& c : cases) EXPECT_EQ(ReadAll(c.content), c.lines) << c.name;
}

TEST_F(ReadLineTest, LongLineGrowsTheBufferByDoubling) {
  EXPECT_EQ(m_buffer.capacity(), 0u);
  std::string line(1000, 'x');
  EXPECT_EQ(ReadAll(line + "\nshort\n"), (std::vector<std::string>{line, "short"}));
  // Growth doubles from the 256 seen after a short line: 256, then 512, then 1024, the first size
  // that holds the 1000 bytes.
  EXPECT_EQ(m_buffer.capacity(), 1024u);
}

TEST_F(ReadLineTest, NoFileReleasesTheText) {
  ReadAll("abc\n");
  EXPECT_EQ(m_buffer.capacity(), 256u);
  // A null file makes ReadLine return nothing and free the buffer's storage, bringing the capacity
  // back to 0.
  EXPECT_FALSE(ReadLine(m_buffer, nullptr));
  EXPECT_EQ(m_buffer.capacity(), 0u);
}

TEST(NewLineBufferTest, StartsEmpty) {
  auto buffer = NewLineBuffer();
  ASSERT_TRUE(buffer);
  EXPECT_EQ(buffer->capacity(), 0u);
  EXPECT_TRUE(buffer->text().empty());
}

}  // namespace
}  // namespace zelko::mail
