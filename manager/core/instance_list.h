// The manager's in-memory list of registered instances: stored instances in
// slot order as loaded at start-up, then each instance added later at the
// end. No two entries share a port. Owned by the document; UI thread only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "manager/core/operator.h"
#include "manager/core/server_list_store.h"

namespace zelko {

// One registered instance.
class CServerEntry {
 public:
  CServerEntry(std::string folder, int port, std::string description)
      : m_description(std::move(description)), m_folder(std::move(folder)), m_port(port) {}

  const std::string& description() const { return m_description; }
  const std::string& folder() const { return m_folder; }
  int port() const { return m_port; }
  void setDescription(std::string description) { m_description = std::move(description); }
  void setPort(int port) { m_port = port; }

 private:
  std::string m_description;
  std::string m_folder;
  int m_port;
};

class InstanceList {
 public:
  const std::vector<CServerEntry>& entries() const { return m_entries; }
  bool empty() const { return m_entries.empty(); }
  void Append(CServerEntry entry) { m_entries.push_back(std::move(entry)); }
  void Clear() { m_entries.clear(); }
  // The first entry with `oldPort` gets the new port and description.
  void UpdateFirstWithPort(int oldPort, int newPort, std::string description);
  // Unlinks the first entry with the port.
  void RemoveFirstWithPort(int port);

  // False, after telling the operator, when an entry has the port.
  bool IsPortFree(int port, Operator& op) const;

  // False when an entry has the folder (letter case ignored) or the port.
  // Every matching entry shows its own messages, the folder message first.
  bool CheckFolderAndPort(std::string_view folder, int port, Operator& op) const;

 private:
  std::vector<CServerEntry> m_entries;
};

// The list part of adding an instance: refuses a port already listed, appends
// the entry and, when `store` is set, its record to the store. The entry stays
// even when the store cannot take the record. True when listed (and stored,
// if asked).
bool AddInstanceEntry(InstanceList& list, ServerListStore& store, Operator& op, std::string_view folder, int port,
                      std::string_view description, bool storeRecord);

// Start-up: every stored record in slot order through AddInstanceEntry
// without storing. Returns how many records the store handed out, refused
// ones included.
size_t LoadStoredInstances(InstanceList& list, ServerListStore& store, Operator& op);

// ASCII comparison without regard to case.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace zelko
