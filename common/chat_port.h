// Where the chat server listens: ports 2062 to 2064, or the three from the
// port that ZELKOCHAT_PORT names (for test set-ups). zelkochat and the
// manager's chat row read the variable here, one way.
#pragma once

#include <optional>
#include <string>

namespace zelko {

inline constexpr const char* kChatPortVariable = "ZELKOCHAT_PORT";
inline constexpr int kDefaultChatPort = 2062;
inline constexpr int kChatPortCount = 3;

// The base port from the value of ZELKOCHAT_PORT: unset or empty gives the
// default, a decimal from 1 to 65535 - kChatPortCount + 1 gives itself.
// Anything else gives nothing, with *error saying why in one line (not a
// number, or the last of the three ports does not fit).
std::optional<int> ParseChatBasePort(const char* value, std::string* error);

// ParseChatBasePort of the variable as this process has it.
std::optional<int> ChatPortFromEnvironment();

}  // namespace zelko
