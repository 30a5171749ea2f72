// ParseDecimal: whole text, range, sign.
#include "platform/decimal.h"

#include <gtest/gtest.h>

namespace zelko {
namespace {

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

}  // namespace
}  // namespace zelko
