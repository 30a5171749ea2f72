// The manager's list, one typed entry per row: the mail and chat servers
// whose programs are present, then the registered instances, stored ones in
// slot order as loaded at start-up and each one added later at the end. No
// two instances share a port. The document owns the one list; the rows that
// the window and qzctl show are derived from it (manager_rows.h), and an
// Observer (the window's model) hears of each change as it happens.
//
// Owned by the document; UI thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manager/core/operator.h"
#include "manager/core/server_list_store.h"

namespace zelko {

struct AuxServer;  // aux_server.h

// Index into the row image list: instance, mail server, chat server.
enum class RowIcon { Instance = 0, MailServer = 1, ChatServer = 2 };

// What the last start, stop or probe said of an entry's port.
enum class RunState { Stop, Running };

// One entry: a registered instance, or the mail or chat server.
class CServerEntry {
 public:
  // A registered instance.
  CServerEntry(std::string folder, int port, std::string description, RunState state = RunState::Stop)
      : m_description(std::move(description)), m_folder(std::move(folder)), m_port(port), m_state(state) {}
  // The mail or chat server on the port of its setting, named after its
  // program.
  static CServerEntry Server(const AuxServer& server, RunState state);

  const std::string& description() const { return m_description; }
  // The instance's folder, or the server's program name.
  const std::string& folder() const { return m_folder; }
  int port() const { return m_port; }
  RunState state() const { return m_state; }
  // The server of a server entry; null for an instance.
  const AuxServer* server() const { return m_server; }
  bool isInstance() const { return m_server == nullptr; }
  RowIcon icon() const;

  void setDescription(std::string description) { m_description = std::move(description); }
  void setPort(int port) { m_port = port; }
  void setState(RunState state) { m_state = state; }

  bool operator==(const CServerEntry&) const = default;

 private:
  std::string m_description;
  std::string m_folder;
  int m_port;
  RunState m_state;
  const AuxServer* m_server = nullptr;
};

class ManagerList {
 public:
  // Told of every change, before and after an insertion or removal (a Qt
  // model must begin before and end after), and after an entry changed.
  class Observer {
   public:
    virtual ~Observer() = default;
    virtual void AboutToInsert(size_t index) = 0;
    virtual void Inserted() = 0;
    virtual void AboutToRemove(size_t index) = 0;
    virtual void Removed() = 0;
    virtual void Changed(size_t index) = 0;
  };

  ManagerList() = default;
  ManagerList(const ManagerList&) = delete;
  ManagerList& operator=(const ManagerList&) = delete;

  // One observer at a time; null for none. It must outlive its place here.
  void SetObserver(Observer* observer) { m_observer = observer; }

  const std::vector<CServerEntry>& entries() const { return m_entries; }
  size_t size() const { return m_entries.size(); }
  // The entry at `index`, or null past the end.
  const CServerEntry* At(size_t index) const { return index < m_entries.size() ? &m_entries[index] : nullptr; }
  // The server's entry, or nothing when its program was not present.
  std::optional<size_t> IndexOf(const AuxServer& server) const;
  // Where `entry` (one of entries(), not a copy) is; nothing for another.
  std::optional<size_t> IndexOfEntry(const CServerEntry& entry) const;
  // Whether any instance is listed.
  bool HasInstances() const;

  // Appends an entry and returns its index.
  size_t Append(CServerEntry entry);
  void Remove(size_t index);
  void SetState(size_t index, RunState state);
  // Every entry on the port: the probe of an instance on the chat server's
  // port answers for both.
  void SetStateOfPort(int port, RunState state);
  // An instance's new port and description.
  void Update(size_t index, int port, std::string description);

  // False, after telling the operator, when an instance has the port.
  bool IsPortFree(int port, Operator& op) const;
  // False when an instance has the folder (letter case ignored) or the port.
  // Every matching entry shows its own messages, the folder message first.
  bool CheckFolderAndPort(std::string_view folder, int port, Operator& op) const;

 private:
  std::vector<CServerEntry> m_entries;
  Observer* m_observer = nullptr;
};

// The list part of adding an instance: refuses a port already listed, appends
// the entry and, when `storeRecord` is set, its record to the store. The
// entry stays even when the store cannot take the record. True when listed
// (and stored, if asked).
bool AddInstanceEntry(ManagerList& list, ServerListStore& store, Operator& op, std::string_view folder, int port,
                      std::string_view description, bool storeRecord, RunState state = RunState::Stop);

// Start-up: every stored record in slot order through AddInstanceEntry
// without storing, Running when `probe` finds its port answering. Returns how
// many records the store handed out, refused ones included.
size_t LoadStoredInstances(ManagerList& list, ServerListStore& store, Operator& op,
                           const std::function<bool(int)>& probe);

// ASCII comparison without regard to case.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace zelko
