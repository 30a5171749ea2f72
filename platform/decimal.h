// Whole decimal numbers in text: the one parser behind every port, limit and
// count read from the environment, a command line or a settings file.
#pragma once

#include <optional>
#include <string_view>

namespace zelko {

// The value of `text` when all of it is a decimal number from `least` to
// `most`: digits only, with a leading "-" where `least` is negative; no
// blanks, no "+", nothing after the digits. Nothing otherwise.
std::optional<long long> ParseDecimal(std::string_view text, long long least, long long most);

// atoi's reading, without its undefined overflow: leading white space, a
// sign, the digits up to the first other character (none: 0); a value
// beyond an int is clamped to INT_MIN or INT_MAX.
int LeadingInteger(std::string_view text);

// The number that the digits at the start of `text` make, read up to the
// first other character (none: 0); a number above `cap` (>= 0) reads as
// `cap`, so that no length of digits overflows.
long long LeadingDecimal(std::string_view text, long long cap);

}  // namespace zelko
