// Lines of a text held in memory, cut by the same rules as ReadLine
// (line_buffer.h): a line ends at LF, at the byte 0x04 or at the end of the
// bytes; a CR is dropped and the byte after it taken in its place, so of two
// CRs in a row only the first goes. An empty last line is no line.
//
// The readers of spool files (retry file, report) work on bytes with this
// cursor, so they do no I/O and can be tested and fuzzed on their own.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zelko::mail {

class LineCursor {
 public:
  explicit LineCursor(std::string_view bytes) : m_bytes(bytes) {}

  // The next line, or nothing at the end of the bytes.
  std::optional<std::string> Next();
  // True when no byte is left after the last line taken.
  bool AtEnd() const { return m_position >= m_bytes.size(); }

 private:
  std::string_view m_bytes;
  std::size_t m_position = 0;
};

}  // namespace zelko::mail
