// Record form and slot names of the instance registry; see
// instance_registry.h.
#include "common/instance_registry.h"

#include <cstdio>

#include "platform/decimal.h"

namespace zelko {
namespace {

// Next ";"-separated field starting at `pos`, strtok-style.
std::optional<std::string_view> NextField(std::string_view text, size_t& pos) {
  // Skipping every ";" before a field makes runs of separators count as one and ignores leading
  // ones: ";;a;;5" yields "a" and then "5".
  pos = text.find_first_not_of(';', pos);
  if (pos == std::string_view::npos) return std::nullopt;
  size_t end = text.find(';', pos);
  std::string_view field = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
  // pos ends past the closing ";" or at the end of the text, so a call after the last field
  // returns nothing.
  pos = (end == std::string_view::npos) ? text.size() : end + 1;
  return field;
}

}  // namespace

std::string SlotName(int slot) {
  char name[16];
  // "%02d" pads to two digits, so slot 1 gives "S01" and slot 50 gives "S50".
  std::snprintf(name, sizeof name, "S%02d", slot);
  return name;
}

std::string FormatRecord(std::string_view folder, int port, std::string_view description) {
  return std::string(folder) + ";" + std::to_string(port) + ";" + std::string(description);
}

std::optional<InstanceRecord> ParseRecord(std::string_view value) {
  // Cutting at the first zero byte reads the value as C text: "a;1;x" followed by a zero byte and
  // more bytes parses as "a;1;x".
  value = value.substr(0, value.find('\0'));
  if (value.empty() || value == kEmptyMarker || value == kNullMarker) return std::nullopt;
  size_t pos = 0;
  auto folder = NextField(value, pos);
  auto port = folder ? NextField(value, pos) : std::nullopt;
  if (!folder || !port) return std::nullopt;
  // Only the third field is taken, so "f;8;one;two" gives the description "one", and a record with
  // no third field gives "".
  auto description = NextField(value, pos);
  return InstanceRecord{std::string(*folder), LeadingInteger(*port), std::string(description.value_or(""))};
}

}  // namespace zelko
