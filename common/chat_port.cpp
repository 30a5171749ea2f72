// The chat server's ports; see chat_port.h.
#include "common/chat_port.h"

#include <cstdlib>

#include "platform/decimal.h"

namespace zelko {

std::optional<int> ParseChatBasePort(const char* value, std::string* error) {
  // Null and empty both count as unset and give 2062 without writing *error.
  if (value == nullptr || *value == '\0') return kDefaultChatPort;
  const std::string shown = std::string(kChatPortVariable) + "=\"" + value + "\"";
  std::optional<long long> port = ParseDecimal(value, 1, 65535);
  if (!port) {
    *error = shown + " is not a port number (1 to 65535)";
    return std::nullopt;
  }
  // The base must leave room for all three ports. A base of 65534 gives last = 65536 and is
  // rejected; 65533 is the highest base accepted.
  long long last = *port + kChatPortCount - 1;
  if (last > 65535) {
    *error = shown + ": the chat server needs ports " + std::to_string(*port) + " to " + std::to_string(last) +
             ", and " + std::to_string(last) + " is above 65535";
    return std::nullopt;
  }
  return static_cast<int>(*port);
}

// The error text is dropped here; callers learn only whether a port was found.
std::optional<int> ChatPortFromEnvironment() {
  std::string error;
  return ParseChatBasePort(std::getenv(kChatPortVariable), &error);
}

}  // namespace zelko
