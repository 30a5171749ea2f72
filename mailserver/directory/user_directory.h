// The user directory of the local instances: which instances registered in
// the manager's SERVER_LIST know a user, and where their mail folders are.
//
// Nothing is cached: every FindUserMailboxes call reads the instance list from
// the profile store and looks the user up in each instance's user.db afresh,
// so it may run in many threads at once (each call has its own table and
// handles; the store and the user files are only read).
//
// A missing list means no instance; a missing user file, or a damaged one,
// means that instance does not know the user. A user file that is there but cannot be read now (no
// right to it for a moment, no descriptor or memory left) makes the lookup
// fail: LookUpMailboxes says so, so that the caller can ask again later
// instead of calling the user unknown. FindUserMailboxes shrinks the answer
// instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/instance_layout.h"

namespace zelko::mail {

// Ordered list of distinct texts (exact, case-sensitive comparison).
class StringList {
 public:
  // Appends a copy of `text` unless an equal text is listed; false then.
  bool Add(std::string_view text);
  bool Contains(std::string_view text) const;
  const std::vector<std::string>& Items() const { return m_items; }
  std::size_t size() const { return m_items.size(); }
  bool empty() const { return m_items.empty(); }
  auto begin() const { return m_items.begin(); }
  auto end() const { return m_items.end(); }

 private:
  std::vector<std::string> m_items;
};

// One registered instance: its folder as stored and its port.
struct InstanceEntry {
  std::string path;  // as stored, whole
  std::int32_t port = 0;
};

// Instances in ascending byte order of their path (over at most 256
// characters); no two with the same path.
class InstanceTable {
 public:
  // Inserts in order; false (and nothing changes) when the path is present.
  bool Insert(InstanceEntry entry);
  const std::vector<InstanceEntry>& Entries() const { return m_entries; }
  std::size_t size() const { return m_entries.size(); }
  auto begin() const { return m_entries.begin(); }
  auto end() const { return m_entries.end(); }

 private:
  std::vector<InstanceEntry> m_entries;
};

// The instances of SERVER_LIST (its first 50 values), or nothing when the key
// cannot be opened.
std::optional<InstanceTable> ReadInstanceList();

// The mail folders of the instances whose user file holds `userName` (its
// first 16 characters), in instance path order; nothing when none does, for
// an empty name and for "anonymous" in any case (the list is not read then).
std::optional<StringList> FindUserMailboxes(std::string_view userName);

// FindUserMailboxes that tells a failed lookup from an unknown user.
struct MailboxLookup {
  StringList mailboxes;  // none: no instance knows the user
  bool failed = false;   // the list or a user file could not be read now
};
MailboxLookup LookUpMailboxes(std::string_view userName);

}  // namespace zelko::mail
