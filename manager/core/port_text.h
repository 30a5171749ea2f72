// A port as the operator types it, in a dialog's field or on qzctl's command
// line: an integer (blanks around it and a sign allowed), then the range
// from 80 to 65000. One reading for both, so both take " +81 " as 81 and
// refuse "8O" with the same text.
#pragma once

#include <optional>
#include <string_view>

namespace zelko {

inline constexpr int kMinimumPort = 80;
inline constexpr int kMaximumPort = 65000;

struct PortReading {
  std::optional<int> port;
  // When there is no port: texts::kNotInteger or texts::kPortRange.
  std::string_view refusal;
};

PortReading ReadPort(std::string_view text);

}  // namespace zelko
