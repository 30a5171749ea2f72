// Slot reading and writing of the instance store; see server_list_store.h.
#include "manager/core/server_list_store.h"

#include "manager/core/manager_list.h"
#include "manager/core/working_folder.h"

namespace zelko {
std::string ServerListStore::ReadSlot(int slot, std::string_view fallback) const {
  return m_store.Read(kServerListKey, SlotName(slot), fallback);
}

bool ServerListStore::WriteSlot(int slot, std::string_view value) {
  return m_store.Write(kServerListKey, SlotName(slot), value);
}

void ServerListStore::InitializeSlots() {
  // Slot 1 still absent (read as the marker) means a fresh store; anything else there means the
  // slots were made already and nothing is written.
  if (ReadSlot(1, kFirstMarker) != kFirstMarker) return;
  for (int slot = 1; slot <= kSlotCount; ++slot) {
    // Only slots that still read as the marker, that is absent, become "EMPTY".
    if (ReadSlot(slot, kFirstMarker) == kFirstMarker) WriteSlot(slot, kEmptyMarker);
  }
}

std::vector<InstanceRecord> ServerListStore::ReadSlots() const {
  std::vector<InstanceRecord> records;
  for (int slot = 1; slot <= kSlotCount; ++slot) {
    // Slots ParseRecord refuses are skipped, so a record's place in the vector is not its slot
    // number.
    if (auto record = ParseRecord(ReadSlot(slot, ""))) records.push_back(std::move(*record));
  }
  return records;
}

AppendResult ServerListStore::AppendRecord(std::string_view folder, int port, std::string_view description) {
  for (int slot = 1; slot <= kSlotCount; ++slot) {
    std::string value = ReadSlot(slot, kFirstMarker);
    // An absent slot met before any free one stops the search: the store counts as not
    // initialised.
    if (value == kFirstMarker) {
      m_operator.Inform(std::string(kNotInitialisedMessage));
      return AppendResult::NotInitialised;
    }
    if (value == kEmptyMarker) {
      // The record goes into the lowest-numbered free slot.
      if (!WriteSlot(slot, FormatRecord(folder, port, description))) return AppendResult::WriteFailed;
      return AppendResult::Stored;
    }
  }
  m_operator.Inform("server's max store number is " + std::to_string(kSlotCount));
  return AppendResult::StoreFull;
}

bool ServerListStore::OverwriteFirstMatch(std::string_view match, std::string_view value) {
  for (int slot = 1; slot <= kSlotCount; ++slot) {
    // Only the first exact match is written; a later slot holding the same record is left as it
    // is.
    if (ReadSlot(slot, "") == match) return WriteSlot(slot, value);
  }
  // Finding no match counts as success.
  return true;
}

bool ServerListStore::ReplaceRecord(std::string_view oldRecord, std::string_view newRecord) {
  return OverwriteFirstMatch(oldRecord, newRecord);
}

bool ServerListStore::ReleaseRecord(std::string_view record) { return OverwriteFirstMatch(record, kEmptyMarker); }

bool ServerListStore::WriteSourceFolder(std::string_view folder) {
  return m_store.Write(kCabKey, kSourceValue, folder);
}

std::string ServerListStore::ReadSourceFolder() const { return m_store.Read(kCabKey, kSourceValue, kFirstMarker); }

std::string ServerListStore::BaseFolder() const {
  std::string source = ReadSourceFolder();
  // The comparison ignores case, so "first" also means no folder was recorded.
  if (EqualsIgnoreCase(source, kFirstMarker)) return CurrentFolder();
  return source;
}

}  // namespace zelko
