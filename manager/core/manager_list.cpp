// The manager's typed list and its duplicate checks; see manager_list.h.
#include "manager/core/manager_list.h"

#include <algorithm>

#include "manager/core/aux_server.h"

namespace zelko {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // Lowers only A-Z; every other byte, non-ASCII ones included, is compared as it is.
  auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; };
  // The four-iterator std::equal is false when the lengths differ, so "abc" never matches "ABCD".
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [&](char x, char y) {
    return lower(static_cast<unsigned char>(x)) == lower(static_cast<unsigned char>(y));
  });
}

// Only this path sets m_server, and a non-null m_server is what marks a server entry; the pointer
// is kept, so the AuxServer must outlive the entry.
CServerEntry CServerEntry::Server(const AuxServer& server, RunState state) {
  CServerEntry entry(std::string(server.programName), AuxServerPort(server), std::string(server.description), state);
  entry.m_server = &server;
  return entry;
}

// An instance has no server, so it always gets the instance icon.
RowIcon CServerEntry::icon() const { return m_server != nullptr ? m_server->icon : RowIcon::Instance; }

// Compares addresses: only the very AuxServer object given to Server matches.
std::optional<size_t> ManagerList::IndexOf(const AuxServer& server) const {
  for (size_t i = 0; i < m_entries.size(); ++i)
    if (m_entries[i].server() == &server) return i;
  return std::nullopt;
}

// Identity lookup: a copy that is equal by value still yields nothing.
std::optional<size_t> ManagerList::IndexOfEntry(const CServerEntry& entry) const {
  for (size_t i = 0; i < m_entries.size(); ++i)
    if (&m_entries[i] == &entry) return i;
  return std::nullopt;
}

bool ManagerList::HasInstances() const {
  return std::any_of(m_entries.begin(), m_entries.end(), [](const CServerEntry& e) { return e.isInstance(); });
}

size_t ManagerList::Append(CServerEntry entry) {
  // The index is the size before the push, so it is the new last slot, and the observer is told it
  // before the entry exists.
  const size_t index = m_entries.size();
  if (m_observer != nullptr) m_observer->AboutToInsert(index);
  m_entries.push_back(std::move(entry));
  if (m_observer != nullptr) m_observer->Inserted();
  return index;
}

void ManagerList::Remove(size_t index) {
  // An index past the end is ignored, and the observer hears nothing.
  if (index >= m_entries.size()) return;
  if (m_observer != nullptr) m_observer->AboutToRemove(index);
  m_entries.erase(m_entries.begin() + static_cast<std::ptrdiff_t>(index));
  if (m_observer != nullptr) m_observer->Removed();
}

void ManagerList::SetState(size_t index, RunState state) {
  // Setting the state an entry already has is a no-op, so Changed fires only on a real change.
  if (index >= m_entries.size() || m_entries[index].state() == state) return;
  m_entries[index].setState(state);
  if (m_observer != nullptr) m_observer->Changed(index);
}

void ManagerList::SetStateOfPort(int port, RunState state) {
  // Every entry on the port goes through SetState, server or instance, and each one that changes
  // notifies on its own.
  for (size_t i = 0; i < m_entries.size(); ++i)
    if (m_entries[i].port() == port) SetState(i, state);
}

void ManagerList::Update(size_t index, int port, std::string description) {
  // No port check is made here, and Changed fires even when port and description are unchanged.
  if (index >= m_entries.size()) return;
  m_entries[index].setPort(port);
  m_entries[index].setDescription(std::move(description));
  if (m_observer != nullptr) m_observer->Changed(index);
}

bool ManagerList::IsPortFree(int port, Operator& op) const {
  for (const CServerEntry& entry : m_entries) {
    // Server entries are skipped, so only instances block a port; the first match shows one
    // message and returns.
    if (entry.isInstance() && entry.port() == port) {
      op.Inform(std::string(kPortUsedMessage));
      return false;
    }
  }
  return true;
}

bool ManagerList::CheckFolderAndPort(std::string_view folder, int port, Operator& op) const {
  // Keeps going after a match: one instance with the folder and another with the port give two
  // messages, then false.
  bool free = true;
  for (const CServerEntry& entry : m_entries) {
    if (!entry.isInstance()) continue;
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

bool AddInstanceEntry(ManagerList& list, ServerListStore& store, Operator& op, std::string_view folder, int port,
                      std::string_view description, bool storeRecord, RunState state) {
  // The port check runs before anything is appended, so a refusal leaves both the list and the
  // store untouched.
  if (!list.IsPortFree(port, op)) return false;
  list.Append(CServerEntry(std::string(folder), port, std::string(description), state));
  if (!storeRecord) return true;
  // Any result other than Stored gives false, yet the entry appended above stays listed.
  return store.AppendRecord(folder, port, description) == AppendResult::Stored;
}

size_t LoadStoredInstances(ManagerList& list, ServerListStore& store, Operator& op,
                           const std::function<bool(int)>& probe) {
  std::vector<InstanceRecord> records = store.ReadSlots();
  for (const InstanceRecord& record : records) {
    // The probe is called once per record, with that record's port.
    const RunState state = probe(record.port) ? RunState::Running : RunState::Stop;
    // The result is ignored: a record whose port is already listed is dropped after IsPortFree has
    // told the operator.
    AddInstanceEntry(list, store, op, record.folder, record.port, record.description, false, state);
  }
  // Counts the records read, not the entries that were added.
  return records.size();
}

}  // namespace zelko
