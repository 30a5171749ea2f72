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
#include <vector>

#include "manager/core/operator.h"
#include "platform/profile_store.h"

namespace zelko {

inline constexpr int kSlotCount = 50;
inline constexpr std::string_view kEmptyMarker = "EMPTY";
inline constexpr std::string_view kFirstMarker = "FIRST";
inline constexpr std::string_view kSourceValue = "source";

inline constexpr std::string_view kPortUsedMessage = "This port is used already.\nSelect another port!";
inline constexpr std::string_view kFolderUsedMessage = "This folder is used already.\nChange another folder!";
inline constexpr std::string_view kNotInitialisedMessage = "Error : registry did not init!";

struct InstanceRecord {
  std::string folder;
  int port = 0;
  std::string description;

  bool operator==(const InstanceRecord&) const = default;
};

// WriteFailed: the free slot could not be written (the store is read-only
// or the disk is full); nothing was shown, the record is not stored.
enum class AppendResult { Stored, StoreFull, NotInitialised, WriteFailed };

// "S01" .. "S50".
std::string SlotName(int slot);

// "%s;%d;%s" (so "%s;%d;" with an empty description).
std::string FormatRecord(std::string_view folder, int port, std::string_view description);

// Cuts a slot value the way readers of the slots do: ";" separates, runs of
// ";" count as one and leading ones are skipped; the description ends at its
// first ";". Nothing for "EMPTY", an empty value, or a value without a folder
// or port field.
std::optional<InstanceRecord> ParseRecord(std::string_view value);

// Leading decimal digits (with optional blanks and sign) as a number; 0 when
// there are none.
int DecimalValue(std::string_view text);

class ServerListStore {
 public:
  ServerListStore(const ProfileStore& store, Operator& op) : m_store(store), m_operator(op) {}

  // Creates the free slots of a store that has none yet. Only slots that are
  // absent are written, so records in other slots survive.
  void InitializeSlots();
  // The records of all slots in slot order.
  std::vector<InstanceRecord> ReadSlots() const;
  AppendResult AppendRecord(std::string_view folder, int port, std::string_view description);
  // Overwrites the first slot holding exactly `oldRecord`; no match, no write.
  void ReplaceRecord(std::string_view oldRecord, std::string_view newRecord);
  // Frees the first slot holding exactly `record`; no match, no write.
  void ReleaseRecord(std::string_view record);

  void WriteSourceFolder(std::string_view folder);
  // The source folder, or "FIRST" when none was recorded yet.
  std::string ReadSourceFolder() const;

 private:
  std::string ReadSlot(int slot, std::string_view fallback) const;
  bool WriteSlot(int slot, std::string_view value);
  void OverwriteFirstMatch(std::string_view match, std::string_view value);

  const ProfileStore& m_store;
  Operator& m_operator;
};

}  // namespace zelko
