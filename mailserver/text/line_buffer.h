// LineBuffer and ReadLine: the line reader of the mail server's threads.
//
// A reader of a text file owns one LineBuffer while it reads; the text of
// the last line stays valid until the next ReadLine on the same buffer. A
// line ends at LF, at the byte 0x04 or at the end of the file; CR is
// dropped. No memory for a longer line reads as the end of the file.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zelko::mail {

class LineBuffer {
 public:
  // Bytes allocated for the text; 0 when there is none.
  std::size_t capacity() const { return m_capacity; }
  const std::string& text() const { return m_text; }

 private:
  friend std::optional<std::string_view> ReadLine(LineBuffer& buffer, std::FILE* file);
  bool MakeRoom();
  void Release();

  std::string m_text;
  std::size_t m_capacity = 0;
};

// A buffer with no text; nullptr when no memory is left.
std::unique_ptr<LineBuffer> NewLineBuffer();

// The next line of `file`, or nothing at its end (or when no memory is
// left). Without a file, the text is released and nothing is returned.
std::optional<std::string_view> ReadLine(LineBuffer& buffer, std::FILE* file);

}  // namespace zelko::mail
