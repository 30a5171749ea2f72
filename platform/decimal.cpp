// Whole decimal numbers in text; see decimal.h.
#include "platform/decimal.h"

#include <charconv>

namespace zelko {

std::optional<long long> ParseDecimal(std::string_view text, long long least, long long most) {
  long long value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || (least >= 0 && text.front() == '-')) return std::nullopt;
  if (error != std::errc() || stop != end || value < least || value > most) return std::nullopt;
  return value;
}

}  // namespace zelko
