// Whole decimal numbers in text; see decimal.h.
#include "platform/decimal.h"

#include <cctype>
#include <charconv>
#include <climits>

namespace zelko {

std::optional<long long> ParseDecimal(std::string_view text, long long least, long long most) {
  long long value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  // With a non-negative `least` a leading "-" is refused outright, so "-0", which from_chars reads
  // as 0, fails too.
  if (text.empty() || (least >= 0 && text.front() == '-')) return std::nullopt;
  // from_chars skips no blanks and takes no "+", and stop != end refuses anything after the
  // digits, as in "12a".
  if (error != std::errc() || stop != end || value < least || value > most) return std::nullopt;
  return value;
}

int LeadingInteger(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  // For a minus the cap is 2147483648, one past INT_MAX, so "-2147483648" gives INT_MIN exactly
  // and longer digit runs clamp to it.
  const long long cap = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
  long long value = LeadingDecimal(text.substr(at), cap);
  return static_cast<int>(negative ? -value : value);
}

long long LeadingDecimal(std::string_view text, long long cap) {
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    int digit = c - '0';
    // Tests value * 10 + digit > cap without overflowing: with cap 2147483647, value 214748364 and
    // digit 8, (cap - 8) / 10 is 214748363, so cap is returned.
    if (value > (cap - digit) / 10) return cap;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace zelko
