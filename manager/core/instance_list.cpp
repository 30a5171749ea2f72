// The in-memory instance list and its duplicate checks; see instance_list.h.
#include "manager/core/instance_list.h"

#include <algorithm>

namespace zelko {

// The four-iterator std::equal also compares lengths, so strings of different length never match;
// only A to Z are folded. Example: "/Srv/Zelko80" equals "/srv/zelko80".
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [&](char x, char y) {
    return lower(static_cast<unsigned char>(x)) == lower(static_cast<unsigned char>(y));
  });
}

// Stops at the first entry with the port, so the message is shown once.
bool InstanceList::IsPortFree(int port, Operator& op) const {
  for (const CServerEntry& entry : m_entries) {
    if (entry.port() == port) {
      op.Inform(std::string(kPortUsedMessage));
      return false;
    }
  }
  return true;
}

// Only the first match changes; with no entry on oldPort nothing happens.
void InstanceList::UpdateFirstWithPort(int oldPort, int newPort, std::string description) {
  auto entry =
      std::find_if(m_entries.begin(), m_entries.end(), [&](const CServerEntry& e) { return e.port() == oldPort; });
  if (entry == m_entries.end()) return;
  entry->setPort(newPort);
  entry->setDescription(std::move(description));
}

void InstanceList::RemoveFirstWithPort(int port) {
  auto entry =
      std::find_if(m_entries.begin(), m_entries.end(), [&](const CServerEntry& e) { return e.port() == port; });
  if (entry != m_entries.end()) m_entries.erase(entry);
}

// Does not stop at a match: an entry with the folder and another with the port give two messages,
// and one entry matching both gives both.
bool InstanceList::CheckFolderAndPort(std::string_view folder, int port, Operator& op) const {
  bool free = true;
  for (const CServerEntry& entry : m_entries) {
    if (EqualsIgnoreCase(entry.folder(), folder)) {
      op.Inform(std::string(kFolderUsedMessage));
      free = false;
    }
    if (entry.port() == port) {
      op.Inform(std::string(kPortUsedMessage));
      free = false;
    }
  }
  return free;
}

bool AddInstanceEntry(InstanceList& list, ServerListStore& store, Operator& op, std::string_view folder, int port,
                      std::string_view description, bool storeRecord) {
  // An empty list skips the port check. The entry is appended before the record is stored, so a
  // store failure returns false with the entry kept.
  if (!list.empty() && !list.IsPortFree(port, op)) return false;
  list.Append(CServerEntry(std::string(folder), port, std::string(description)));
  if (!storeRecord) return true;
  return store.AppendRecord(folder, port, description) == AppendResult::Stored;
}

size_t LoadStoredInstances(InstanceList& list, ServerListStore& store, Operator& op) {
  std::vector<InstanceRecord> records = store.ReadSlots();
  // A record whose port is listed already is refused with a message, yet still counted in the
  // returned size.
  for (const InstanceRecord& record : records) {
    AddInstanceEntry(list, store, op, record.folder, record.port, record.description, false);
  }
  return records.size();
}

}  // namespace zelko
