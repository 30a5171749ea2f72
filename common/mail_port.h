// Where the mail server listens: port 25, or the port that ZELKOMAIL_PORT
// names (for test set-ups and runs without the right to bind port 25).
// zelkomail and the manager's mail row read the variable here, one way.
#pragma once

#include <optional>

namespace zelko {

inline constexpr const char* kMailPortVariable = "ZELKOMAIL_PORT";
inline constexpr int kDefaultMailPort = 25;

// The port ZELKOMAIL_PORT holds (a whole number 1-65535), 25 when it is not
// set; nothing when it is set to anything else.
std::optional<int> MailPortFromEnvironment();

}  // namespace zelko
