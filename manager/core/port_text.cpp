// Reading a typed port; see port_text.h.
#include "manager/core/port_text.h"

#include <cctype>

#include "manager/core/manager_texts.h"

namespace zelko {

PortReading ReadPort(std::string_view text) {
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  // A lone sign leaves the text empty and is refused as no integer, while "-80" reads as -80 and
  // is refused by the range check, not as a non-integer.
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return {std::nullopt, texts::kNotInteger};
  long long value = 0;
  bool tooLong = false;
  for (char c : text) {
    if (c < '0' || c > '9') return {std::nullopt, texts::kNotInteger};
    // Digits too many for any integer are outside the range as well.
    if (value > kMaximumPort) tooLong = true;
    // Accumulation stops once the value passes 65000, so the long long cannot overflow:
    // "9999999999" stops at 99999, later characters are still checked as digits, and the range
    // refusal follows.
    if (!tooLong) value = value * 10 + (c - '0');
  }
  if (negative) value = -value;
  if (tooLong || value < kMinimumPort || value > kMaximumPort) return {std::nullopt, texts::kPortRange};
  return {static_cast<int>(value), {}};
}

}  // namespace zelko
