// Command text accumulation with a size limit.
#include "mailserver/smtp/command_reader.h"

namespace zelko::mail {

CommandReader::Status CommandReader::Append(std::string_view bytes) {
  m_text.append(bytes);
  if (bytes.find_first_of("\r\n") != std::string_view::npos) return Status::Complete;
  if (m_text.size() > m_limit) return Status::TooLong;
  return Status::NeedMore;
}

}  // namespace zelko::mail
