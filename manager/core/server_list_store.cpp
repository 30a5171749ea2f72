// Slot reading and writing of the instance store; see server_list_store.h.
#include "manager/core/server_list_store.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace zelko {
namespace {

// Next ";"-separated field starting at `pos`, strtok-style.
std::optional<std::string_view> NextField(std::string_view text, size_t& pos) {
  pos = text.find_first_not_of(';', pos);
  if (pos == std::string_view::npos) return std::nullopt;
  size_t end = text.find(';', pos);
  std::string_view field = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
  pos = (end == std::string_view::npos) ? text.size() : end + 1;
  return field;
}

}  // namespace

std::string SlotName(int slot) {
  char name[8];
  std::snprintf(name, sizeof name, "S%02d", slot);
  return name;
}

std::string FormatRecord(std::string_view folder, int port, std::string_view description) {
  return std::string(folder) + ";" + std::to_string(port) + ";" + std::string(description);
}

int DecimalValue(std::string_view text) {
  std::string copy(text);
  errno = 0;
  long value = std::strtol(copy.c_str(), nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

std::optional<InstanceRecord> ParseRecord(std::string_view value) {
  if (value.empty() || value == kEmptyMarker) return std::nullopt;
  size_t pos = 0;
  auto folder = NextField(value, pos);
  auto port = folder ? NextField(value, pos) : std::nullopt;
  if (!folder || !port) return std::nullopt;
  auto description = NextField(value, pos);
  return InstanceRecord{std::string(*folder), DecimalValue(*port), std::string(description.value_or(""))};
}

std::string ServerListStore::ReadSlot(int slot, std::string_view fallback) const {
  return m_store.Read(kServerListKey, SlotName(slot), fallback);
}

bool ServerListStore::WriteSlot(int slot, std::string_view value) {
  return m_store.Write(kServerListKey, SlotName(slot), value);
}

void ServerListStore::InitializeSlots() {
  if (ReadSlot(1, kFirstMarker) != kFirstMarker) return;
  for (int slot = 1; slot <= kSlotCount; ++slot) {
    if (ReadSlot(slot, kFirstMarker) == kFirstMarker) WriteSlot(slot, kEmptyMarker);
  }
}

std::vector<InstanceRecord> ServerListStore::ReadSlots() const {
  std::vector<InstanceRecord> records;
  for (int slot = 1; slot <= kSlotCount; ++slot) {
    if (auto record = ParseRecord(ReadSlot(slot, ""))) records.push_back(std::move(*record));
  }
  return records;
}

AppendResult ServerListStore::AppendRecord(std::string_view folder, int port, std::string_view description) {
  for (int slot = 1; slot <= kSlotCount; ++slot) {
    std::string value = ReadSlot(slot, kFirstMarker);
    if (value == kFirstMarker) {
      m_operator.Inform(std::string(kNotInitialisedMessage));
      return AppendResult::NotInitialised;
    }
    if (value == kEmptyMarker) {
      if (!WriteSlot(slot, FormatRecord(folder, port, description))) return AppendResult::WriteFailed;
      return AppendResult::Stored;
    }
  }
  m_operator.Inform("server's max store number is " + std::to_string(kSlotCount));
  return AppendResult::StoreFull;
}

void ServerListStore::OverwriteFirstMatch(std::string_view match, std::string_view value) {
  for (int slot = 1; slot <= kSlotCount; ++slot) {
    if (ReadSlot(slot, "") == match) {
      WriteSlot(slot, value);
      return;
    }
  }
}

void ServerListStore::ReplaceRecord(std::string_view oldRecord, std::string_view newRecord) {
  OverwriteFirstMatch(oldRecord, newRecord);
}

void ServerListStore::ReleaseRecord(std::string_view record) { OverwriteFirstMatch(record, kEmptyMarker); }

void ServerListStore::WriteSourceFolder(std::string_view folder) { m_store.Write(kCabKey, kSourceValue, folder); }

std::string ServerListStore::ReadSourceFolder() const { return m_store.Read(kCabKey, kSourceValue, kFirstMarker); }

}  // namespace zelko
