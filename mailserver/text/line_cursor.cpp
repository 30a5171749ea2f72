// In-memory twin of ReadLine; line_cursor_test.cpp holds the two side by side.
#include "mailserver/text/line_cursor.h"

namespace zelko::mail {

std::optional<std::string> LineCursor::Next() {
  std::string line;
  for (;;) {
    if (m_position >= m_bytes.size()) {
      if (line.empty()) return std::nullopt;
      return line;
    }
    char byte = m_bytes[m_position++];
    if (byte == '\r') {
      if (m_position >= m_bytes.size()) {
        if (line.empty()) return std::nullopt;
        return line;
      }
      byte = m_bytes[m_position++];
    }
    if (byte == '\n' || byte == '\x04') return line;
    line.push_back(byte);
  }
}

}  // namespace zelko::mail
