// Splitting a received message; see message_parts.h.
#include "mailserver/auth/message_parts.h"

#include <algorithm>

namespace zelko::mail {
namespace {

std::string Lower(std::string_view text) {
  // Only ASCII letters change; every other byte passes unchanged.
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

bool IsFieldName(std::string_view name) {
  // A name needs at least one byte, each visible ASCII other than the colon, so a space or tab
  // left after trimming makes the line no field.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c < 127 && c != ':'; });
}

}  // namespace

std::optional<std::string_view> MessageParts::OnlyValue(std::string_view lowerName) const {
  // A second field of the name makes the answer nothing even after a first was found; the value
  // keeps its leading space and its folds.
  std::optional<std::string_view> value;
  for (const HeaderField& field : fields) {
    if (field.name != lowerName) continue;
    if (value) return std::nullopt;
    value = std::string_view(field.text).substr(field.text.find(':') + 1);
  }
  return value;
}

MessageParts SplitMessage(std::string_view data) {
  MessageParts parts;
  bool inHeader = true;
  while (!data.empty()) {
    std::size_t end = data.find("\r\n");
    std::string_view line = data.substr(0, end);
    const bool ended = end != std::string_view::npos;
    data = ended ? data.substr(end + 2) : std::string_view();
    // Only a bare "." that ends with CR LF and is the very last line ends the data; anywhere else
    // it loses its dot like any stuffed line.
    if (line == "." && ended && data.empty()) break;  // the end-of-data line
    if (!line.empty() && line.front() == '.') line.remove_prefix(1);
    if (inHeader) {
      if (line.empty()) {
        inHeader = false;
        continue;
      }
      // A fold before any field is not joined; it goes on to the field test, where its leading
      // blank fails the name.
      if ((line.front() == ' ' || line.front() == '\t') && !parts.fields.empty()) {
        parts.fields.back().text += "\r\n";
        parts.fields.back().text += line;
        continue;
      }
      const std::size_t colon = line.find(':');
      std::string_view name = line.substr(0, colon);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
      if (colon != std::string_view::npos && IsFieldName(name)) {
        parts.fields.push_back(HeaderField{Lower(name), std::string(line)});
        continue;
      }
      // This line becomes the body's first line, kept, unlike the empty line that separates header
      // from body.
      inHeader = false;
    }
    parts.body += line;
    // A last line without CR LF stays without one in the body.
    if (ended) parts.body += "\r\n";
  }
  return parts;
}

}  // namespace zelko::mail
