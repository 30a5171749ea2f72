// Collects the bytes of one SMTP command as they arrive. Pure: the caller
// receives and appends; the reader says whether the command is complete
// (its bytes hold a CR or LF), needs more, or has grown past the limit
// without a line end (the connection is then ended).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "mailserver/context/mail_constants.h"

namespace zelko::mail {

class CommandReader {
 public:
  enum class Status { NeedMore, Complete, TooLong };

  explicit CommandReader(std::size_t limit = kMaxCommandText) : m_limit(limit) {}
  Status Append(std::string_view bytes);
  const std::string& text() const { return m_text; }
  void Clear() { m_text.clear(); }

 private:
  std::size_t m_limit;
  std::string m_text;
};

}  // namespace zelko::mail
