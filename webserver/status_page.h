// The small status page of an instance (GET /zelko-status): its folder, its
// port and the users of its user file. Pure functions of their inputs; every
// text from outside is HTML-escaped. The page names the instance's users, so
// it is shown only to clients on this machine (IsLocalClient); others get 403.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zelko::web {

inline constexpr const char* kStatusPagePath = "/zelko-status";

std::string EscapeHtml(const std::string& text);

// True for a loopback client (127.0.0.0/8) and for one that connects from
// the very address it connects to, that is from this machine.
bool IsLocalClient(const std::string& remoteAddress, const std::string& localAddress);

// `users` empty means the user file could not be read; `userError` says why.
std::string RenderStatusPage(const std::string& instanceFolder, int port,
                             const std::optional<std::vector<std::string>>& users, const std::string& userError);

}  // namespace zelko::web
