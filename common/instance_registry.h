// The instance registry: the manager's list of instances in the per-user
// profile store, as both the manager and the mail server read it. Section
// SERVER_LIST holds 50 slots "S01" to "S50", each "EMPTY" or one record
// "folder;port;description"; section `cab` holds the source folder as
// `source`. This module owns the key names, the slot names and markers, the
// record form and its one parser; the profile store below it knows nothing
// of them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelko {

inline constexpr std::string_view kManagerKey = "HKEY_CURRENT_USER/Software/Trelvan Manager/QzManager";
inline constexpr std::string_view kServerListKey = "HKEY_CURRENT_USER/Software/Trelvan Manager/QzManager/SERVER_LIST";
inline constexpr std::string_view kCabKey = "HKEY_CURRENT_USER/Software/Trelvan Manager/QzManager/cab";

inline constexpr int kSlotCount = 50;
inline constexpr std::string_view kEmptyMarker = "EMPTY";
// Written by nobody, but skipped like "EMPTY" by the mail server's reader.
inline constexpr std::string_view kNullMarker = "NULL";
inline constexpr std::string_view kFirstMarker = "FIRST";
inline constexpr std::string_view kSourceValue = "source";

struct InstanceRecord {
  std::string folder;
  int port = 0;
  std::string description;

  bool operator==(const InstanceRecord&) const = default;
};

// "S01" .. "S50".
std::string SlotName(int slot);

// "%s;%d;%s" (so "%s;%d;" with an empty description).
std::string FormatRecord(std::string_view folder, int port, std::string_view description);

// Cuts a slot value the way every reader of the slots does: the value is
// text (it ends at a zero byte); ";" separates, runs of ";" count as one and
// leading ones are skipped; the port is read like atoi (none reads as 0) and
// saturates; the description ends at its first ";". Nothing for "EMPTY",
// "NULL", an empty value, or a value without a folder or port field.
std::optional<InstanceRecord> ParseRecord(std::string_view value);

}  // namespace zelko
