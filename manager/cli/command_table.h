// The lookup that qzctl's command tables share (qzctl.cpp, qzctl_mail.cpp):
// each row names its command, how many words may follow it and whether it
// takes --json.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace zelko::cli {

// A row's most words when any number may follow.
inline constexpr std::size_t kAnyWords = static_cast<std::size_t>(-1);

// The row that words[0] names, when the words after it and --json fit it;
// null otherwise (the caller prints the usage).
template <typename Row>
const Row* FindCommand(std::span<const Row> table, const std::vector<std::string>& words, bool json) {
  if (words.empty()) return nullptr;
  for (const Row& row : table) {
    if (words[0] != row.name) continue;
    const std::size_t rest = words.size() - 1;
    if ((json && !row.json) || rest < row.leastWords || (row.mostWords != kAnyWords && rest > row.mostWords))
      return nullptr;
    return &row;
  }
  return nullptr;
}

}  // namespace zelko::cli
