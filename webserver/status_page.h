// The small status page of an instance (GET /zelko-status): its folder, its
// port and the users of its user file. A pure function of its inputs; every
// text from outside is HTML-escaped.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zelko::web {

inline constexpr const char* kStatusPagePath = "/zelko-status";

std::string EscapeHtml(const std::string& text);

// `users` empty means the user file could not be read; `userError` says why.
std::string RenderStatusPage(const std::string& instanceFolder, int port,
                             const std::optional<std::vector<std::string>>& users, const std::string& userError);

}  // namespace zelko::web
