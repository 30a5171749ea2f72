// The one reading of a typed port, for the dialogs and qzctl alike.
#include "manager/core/port_text.h"

#include <gtest/gtest.h>

#include "manager/core/manager_texts.h"

namespace zelko {
namespace {

// Surrounding whitespace, one plus sign and leading zeros are accepted. The cases bound the range
// at 80 and 65000, since 79 and 65001 are refused.
TEST(PortTextTest, AnIntegerWithinTheRange) {
  struct Case {
    const char* text;
    std::optional<int> port;
    std::string_view refusal;
  };
  // A sign followed by digits counts as an integer even when it cannot fit any type. So "-81" and
  // the 23-digit number are refused for range, while hex, a decimal point, inner spaces, the
  // letter O and a doubled sign are not integers at all.
  const Case cases[] = {
      {"8080", 8080, {}},
      {" +81 ", 81, {}},
      {"\t80\n", 80, {}},
      {"65000", 65000, {}},
      {"0080", 80, {}},
      {"79", std::nullopt, texts::kPortRange},
      {"65001", std::nullopt, texts::kPortRange},
      {"-81", std::nullopt, texts::kPortRange},
      {"99999999999999999999999", std::nullopt, texts::kPortRange},
      {"", std::nullopt, texts::kNotInteger},
      {"  ", std::nullopt, texts::kNotInteger},
      {"+", std::nullopt, texts::kNotInteger},
      {"8O", std::nullopt, texts::kNotInteger},
      {"8 1", std::nullopt, texts::kNotInteger},
      {"0x50", std::nullopt, texts::kNotInteger},
      {"81.0", std::nullopt, texts::kNotInteger},
      {"++81", std::nullopt, texts::kNotInteger},
  };
  for (const Case& c : cases) {
    PortReading reading = ReadPort(c.text);
    // The text is quoted in each failure so whitespace cases stay visible.
    EXPECT_EQ(reading.port, c.port) << '"' << c.text << '"';
    EXPECT_EQ(reading.refusal, c.refusal) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace zelko
