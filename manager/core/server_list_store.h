// The instance list as the manager keeps it in the profile store: 50 slots
// "S01" to "S50" in section SERVER_LIST, each "EMPTY" or one record
// "folder;port;description", and the source folder as `source` in section
// `cab`. The mail server reads the same slots, so every slot is written as
// one whole value and nothing else is ever written into SERVER_LIST.
//
// Runs on the manager's UI thread. Failures are shown to the operator and
// returned as results; nothing throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/instance_registry.h"
#include "manager/core/operator.h"
#include "platform/profile_store.h"

namespace zelko {

inline constexpr std::string_view kPortUsedMessage = "This port is used already.\nSelect another port!";
inline constexpr std::string_view kFolderUsedMessage = "This folder is used already.\nChange another folder!";
inline constexpr std::string_view kNotInitialisedMessage = "Error : registry did not init!";

// WriteFailed: the free slot could not be written (the store is read-only
// or the disk is full); nothing was shown, the record is not stored.
enum class AppendResult { Stored, StoreFull, NotInitialised, WriteFailed };

class ServerListStore {
 public:
  ServerListStore(ProfileStore store, Operator& op) : m_store(std::move(store)), m_operator(op) {}

  // Creates the free slots of a store that has none yet. Only slots that are
  // absent are written, so records in other slots survive.
  void InitializeSlots();
  // The records of all slots in slot order.
  std::vector<InstanceRecord> ReadSlots() const;
  AppendResult AppendRecord(std::string_view folder, int port, std::string_view description);
  // Overwrites the first slot holding exactly `oldRecord`; no match, no
  // write. False only when the slot could not be written (nothing is shown).
  bool ReplaceRecord(std::string_view oldRecord, std::string_view newRecord);
  // Frees the first slot holding exactly `record`; no match, no write.
  // False only when the slot could not be written (nothing is shown).
  bool ReleaseRecord(std::string_view record);

  // False when the value could not be written (nothing is shown).
  bool WriteSourceFolder(std::string_view folder);
  // The source folder, or "FIRST" when none was recorded yet.
  std::string ReadSourceFolder() const;
  // The folder the launcher, the servers and the package are taken from: the
  // source folder, or the current folder while none was recorded.
  std::string BaseFolder() const;

 private:
  std::string ReadSlot(int slot, std::string_view fallback) const;
  bool WriteSlot(int slot, std::string_view value);
  bool OverwriteFirstMatch(std::string_view match, std::string_view value);

  ProfileStore m_store;
  Operator& m_operator;
};

}  // namespace zelko
