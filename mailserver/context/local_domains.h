// The local domain list: further names that count as this server, read once
// from "localhost.inf" in the start folder. A line counts when it is not
// empty and holds a "."; each is kept as NormalizeDomainName leaves it (lower
// case, no trailing dot), so that it compares with a parsed address; equal
// names are listed once, in file order. A missing file gives an empty list.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zelko::mail {

inline constexpr const char* kLocalDomainsFileName = "localhost.inf";

std::vector<std::string> ParseLocalDomains(std::string_view text);
std::vector<std::string> LoadLocalDomains(const std::filesystem::path& startFolder);

}  // namespace zelko::mail
