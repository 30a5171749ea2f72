// ParseDecimal: whole text, range, sign. LeadingDecimal: the digits at the
// start, capped.
#include "platform/decimal.h"

#include <gtest/gtest.h>

namespace zelko {
namespace {

// Each case must give exactly its value: the whole text has to be digits, with a leading minus
// only where the range allows negatives, so blanks on either side, a trailing letter, a plus sign,
// "-0" and an empty text all give nothing. A number past the range of long long, like the twenty
// nines, also gives nothing.
TEST(ParseDecimalTest, WholeTextInRangeOnly) {
  struct Case {
    const char* text;
    long long least, most;
    std::optional<long long> value;
  };
  const Case cases[] = {
      {"25", 1, 65535, 25},
      {"1", 1, 65535, 1},
      {"65535", 1, 65535, 65535},
      {"0", 0, 10, 0},
      {"-3", -5, 5, -3},
      {"", 1, 65535, std::nullopt},
      {"0", 1, 65535, std::nullopt},
      {"65536", 1, 65535, std::nullopt},
      {"25x", 1, 65535, std::nullopt},
      {" 25", 1, 65535, std::nullopt},
      {"25 ", 1, 65535, std::nullopt},
      {"+25", 1, 65535, std::nullopt},
      {"-0", 0, 10, std::nullopt},
      {"-25", 1, 65535, std::nullopt},
      {"99999999999999999999", 0, 10, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDecimal(c.text, c.least, c.most), c.value) << c.text;
}

// Digits are read from the start until the first non-digit, and the result stops at the cap:
// "3145729x" gives 3145729 and the long run of nines gives the cap itself. A text that starts with
// no digit, including "-5", gives 0.
TEST(LeadingDecimalTest, DigitsAtTheStartUpToTheCap) {
  struct Case {
    const char* text;
    long long cap;
    long long value;
  };
  const Case cases[] = {
      {"3145728", 3145729, 3145728},
      {"3145729x", 3145729, 3145729},
      {"x1", 100, 0},
      {"", 100, 0},
      {"99999999999999999999999", 3145729, 3145729},
      {"-5", 100, 0},
      {"200003050070809", 9223372036854775807LL, 200003050070809LL},
  };
  for (const Case& c : cases) EXPECT_EQ(LeadingDecimal(c.text, c.cap), c.value) << c.text;
}

}  // namespace
}  // namespace zelko
