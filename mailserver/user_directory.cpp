// User directory over the profile store and slib_smbtree; see
// user_directory.h.
#include "mailserver/user_directory.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>

#include "platform/profile_store.h"
#include "userdb/slib_smbtree.h"
#include "userdb/user_file.h"

namespace zelko::mail {
namespace {

// The enumeration looks at this many values of SERVER_LIST, and each value
// must fit these fields (a terminating zero byte included), else it is passed
// over like a failed enumeration index.
constexpr std::size_t kEnumeratedValues = 50;
constexpr std::size_t kValueNameRoom = 256;
constexpr std::size_t kValueDataRoom = 256;
// Paths are ordered and told apart by their first 256 characters.
constexpr std::size_t kPathCompareLength = 256;
// Search key: a zeroed buffer holding the first kUserKeyLength characters of
// the name.
constexpr std::size_t kSearchKeySize = 384;
using userdb::kUserKeyLength;

int ComparePaths(std::string_view a, std::string_view b) {
  return a.substr(0, std::min(a.size(), kPathCompareLength))
      .compare(b.substr(0, std::min(b.size(), kPathCompareLength)));
}

// Cuts at ";" like strtok: runs of separators count as one, leading ones are
// skipped.
std::vector<std::string_view> SplitFields(std::string_view text, std::size_t wanted) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (fields.size() < wanted) {
    at = text.find_first_not_of(';', at);
    if (at == std::string_view::npos) break;
    std::size_t end = text.find(';', at);
    fields.push_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) break;
    at = end;
  }
  return fields;
}

// Leading decimal digits after optional blanks and sign, like atoi; none
// reads as 0. Saturates instead of overflowing.
std::int32_t ReadPort(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  std::int64_t value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    value = std::min<std::int64_t>(value * 10 + (text[at] - '0'), std::int64_t{INT32_MAX} + 1);
  }
  if (negative) value = -value;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, INT32_MIN, INT32_MAX));
}

bool IsAnonymous(std::string_view name) {
  constexpr std::string_view kAnonymous = "anonymous";
  return name.size() == kAnonymous.size() &&
         std::equal(name.begin(), name.end(), kAnonymous.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

bool KnowsUser(const InstanceEntry& instance, std::string_view userName) {
  std::array<std::uint8_t, kSearchKeySize> key{};
  std::size_t length = std::min(userName.size(), kUserKeyLength);
  length = std::min(length, userName.find('\0'));  // copied as text: stops at a zero byte
  std::copy_n(userName.begin(), length, key.begin());
  return userdb::SmbTreeLookup(UserFileOf(instance.path), "", key, 0) == userdb::kSmbTreeOk;
}

}  // namespace

bool StringList::Add(std::string_view text) {
  if (Contains(text)) return false;
  m_items.emplace_back(text);
  return true;
}

bool StringList::Contains(std::string_view text) const {
  return std::find(m_items.begin(), m_items.end(), text) != m_items.end();
}

bool InstanceTable::Insert(InstanceEntry entry) {
  auto it =
      std::lower_bound(m_entries.begin(), m_entries.end(), entry.path,
                       [](const InstanceEntry& e, const std::string& path) { return ComparePaths(e.path, path) < 0; });
  if (it != m_entries.end() && ComparePaths(it->path, entry.path) == 0) return false;
  m_entries.insert(it, std::move(entry));
  return true;
}

std::optional<InstanceEntry> ParseInstanceRecord(std::string_view data) {
  data = data.substr(0, data.find('\0'));  // the data is taken as text
  if (data == "EMPTY" || data == "NULL") return std::nullopt;
  std::vector<std::string_view> fields = SplitFields(data, 2);
  if (fields.size() < 2) return std::nullopt;
  InstanceEntry entry;
  entry.path = std::string(fields[0].substr(0, kInstancePathMax));
  entry.port = ReadPort(fields[1]);
  return entry;
}

std::optional<InstanceTable> ReadInstanceList() {
  auto values = ProfileStore::ForCurrentUser().Enumerate(kServerListKey);
  if (!values) return std::nullopt;
  InstanceTable table;
  std::size_t count = std::min(values->size(), kEnumeratedValues);
  for (std::size_t index = 0; index < count; ++index) {
    const auto& [name, data] = (*values)[index];
    if (name.size() >= kValueNameRoom || data.size() >= kValueDataRoom) continue;
    if (std::optional<InstanceEntry> entry = ParseInstanceRecord(data)) table.Insert(std::move(*entry));
  }
  return table;
}

std::optional<StringList> FindUserMailboxes(std::string_view userName) {
  if (userName.empty() || IsAnonymous(userName)) return std::nullopt;
  std::optional<InstanceTable> table = ReadInstanceList();
  if (!table) return std::nullopt;
  StringList answer;
  for (const InstanceEntry& instance : *table) {
    if (KnowsUser(instance, userName)) answer.Add(MailFolderOf(instance.path));
  }
  if (answer.empty()) return std::nullopt;
  return answer;
}

}  // namespace zelko::mail
