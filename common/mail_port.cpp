// The mail server's port; see mail_port.h.
#include "common/mail_port.h"

#include <cstdlib>

#include "platform/decimal.h"

namespace zelko {

std::optional<int> MailPortFromEnvironment() {
  const char* text = std::getenv(kMailPortVariable);
  if (text == nullptr) return kDefaultMailPort;
  std::optional<long long> port = ParseDecimal(text, 1, 65535);
  if (!port) return std::nullopt;
  return static_cast<int>(*port);
}

}  // namespace zelko
