// MessageParts: a received message's header fields and body, as the checks
// of received mail read them. The received file holds the transfer form
// (smtp_data.h: CR LF lines, leading dots doubled, ending at the line ".");
// SplitMessage undoes the stuffing, drops the end-of-data line and splits
// the header (up to the first empty line) into fields, a fold belonging to
// the field above it. A header line that is neither a field nor a fold ends
// the header there: it and what follows are body. Pure; no I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelko::mail {

struct HeaderField {
  std::string name;  // lower case
  std::string text;  // as in the message: name, ":", value with its folds; no final CR LF
};

struct MessageParts {
  std::vector<HeaderField> fields;
  std::string body;  // after the empty line, CR LF lines

  // The value of the one field `name` (after its colon); nothing when the
  // message has none or more than one.
  std::optional<std::string_view> OnlyValue(std::string_view lowerName) const;
};

MessageParts SplitMessage(std::string_view transferForm);

}  // namespace zelko::mail
