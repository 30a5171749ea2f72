// User directory over the profile store and slib_smbtree; see
// user_directory.h.
#include "mailserver/directory/user_directory.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>

#include "common/instance_registry.h"
#include "platform/profile_store.h"
#include "userdb/slib_smbtree.h"
#include "userdb/user_file.h"

namespace zelko::mail {
namespace {

// The enumeration looks at the first kSlotCount values of SERVER_LIST, and
// each value must fit these fields (a terminating zero byte included), else it is passed
// over like a failed enumeration index.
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

bool IsAnonymous(std::string_view name) {
  constexpr std::string_view kAnonymous = "anonymous";
  return name.size() == kAnonymous.size() &&
         std::equal(name.begin(), name.end(), kAnonymous.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

enum class Knows { Yes, No, Unreadable };

Knows KnowsUser(const InstanceEntry& instance, std::string_view userName) {
  std::array<std::uint8_t, kSearchKeySize> key{};
  std::size_t length = std::min(userName.size(), kUserKeyLength);
  length = std::min(length, userName.find('\0'));  // copied as text: stops at a zero byte
  std::copy_n(userName.begin(), length, key.begin());
  const std::string file = UserFileOf(instance.path);
  switch (userdb::SmbTreeLookup(file, "", key, 0)) {
    case userdb::kSmbTreeOk:
      return Knows::Yes;
    case userdb::kSmbTreeNoMemory:
      return Knows::Unreadable;
    case userdb::kSmbTreeNoFile: {
      // Not there: this instance has no users. There but not opened: ask again.
      struct stat info {};
      return ::lstat(file.c_str(), &info) != 0 && errno == ENOENT ? Knows::No : Knows::Unreadable;
    }
    default:
      return Knows::No;
  }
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

std::optional<InstanceTable> ReadInstanceList() {
  auto values = ProfileStore::ForCurrentUser().Enumerate(kServerListKey);
  if (!values) return std::nullopt;
  InstanceTable table;
  std::size_t count = std::min<std::size_t>(values->size(), kSlotCount);
  for (std::size_t index = 0; index < count; ++index) {
    const auto& [name, data] = (*values)[index];
    if (name.size() >= kValueNameRoom || data.size() >= kValueDataRoom) continue;
    if (std::optional<InstanceRecord> record = ParseRecord(data)) {
      table.Insert(InstanceEntry{std::move(record->folder), record->port});
    }
  }
  return table;
}

MailboxLookup LookUpMailboxes(std::string_view userName) {
  MailboxLookup answer;
  if (userName.empty() || IsAnonymous(userName)) return answer;
  std::optional<InstanceTable> table = ReadInstanceList();
  if (!table) return answer;  // no list: no instance has been registered
  for (const InstanceEntry& instance : *table) {
    switch (KnowsUser(instance, userName)) {
      case Knows::Yes:
        answer.mailboxes.Add(MailFolderOf(instance.path));
        break;
      case Knows::Unreadable:
        answer.failed = true;
        break;
      case Knows::No:
        break;
    }
  }
  return answer;
}

std::optional<StringList> FindUserMailboxes(std::string_view userName) {
  MailboxLookup found = LookUpMailboxes(userName);
  if (found.mailboxes.empty()) return std::nullopt;
  return std::move(found.mailboxes);
}

}  // namespace zelko::mail
