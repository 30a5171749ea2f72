// The retry delays by try count and the ZELKOMAIL_RETRY_DELAYS text.
#include "mailserver/queue/retry_schedule.h"

#include <gtest/gtest.h>

namespace zelko::mail {
namespace {

using namespace std::chrono_literals;

TEST(RetryScheduleTest, DelayFollowsTheCountJustStepped) {
  // Default doubles from 5 minutes per positive count up to a 240-minute cap, and gives 0 from
  // count 10 on and for 0 and -1; reports at -2 to -4 wait 10, 30 and 60 minutes, then 0. Uniform
  // uses its first delay for 1 and -2 and its last for the rest.
  const RetrySchedule defaults = RetrySchedule::Default();
  const RetrySchedule given = RetrySchedule::Uniform({7s, 9s});
  struct Case {
    std::int32_t count;
    std::chrono::seconds byDefault;
    std::chrono::seconds fromVariable;
  };
  const Case cases[] = {
      {1, 5min, 7s},   {2, 10min, 9s},  {3, 20min, 9s},  {4, 40min, 9s}, {5, 80min, 9s}, {6, 160min, 9s},
      {7, 240min, 9s}, {9, 240min, 9s}, {10, 0s, 0s},    {12, 0s, 0s},   {0, 0s, 0s},    {-1, 0s, 0s},
      {-2, 10min, 7s}, {-3, 30min, 9s}, {-4, 60min, 9s}, {-5, 0s, 0s},   {-7, 0s, 0s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(defaults.DelayAfter(c.count), c.byDefault) << c.count;
    EXPECT_EQ(given.DelayAfter(c.count), c.fromVariable) << c.count;
  }
  // Nine waits between ten attempts: about 17 hours to the report.
  std::chrono::seconds total{0};
  // 5+10+20+40+80+160, then 240 for each of counts 7, 8 and 9, sums to 1035; count 10 adds 0.
  for (std::int32_t count = 1; count <= 10; ++count) total += defaults.DelayAfter(count);
  EXPECT_EQ(total, 1035min);
}

TEST(RetryScheduleTest, ParsesSecondsAndRefusesTheRest) {
  struct Case {
    const char* text;
    std::optional<std::vector<std::chrono::seconds>> delays;
  };
  // Only comma-separated decimal seconds up to 31622400 are taken: empty items, blanks, signs,
  // units, larger values and overflow all give nullopt.
  const Case cases[] = {
      {"0", std::vector<std::chrono::seconds>{0s}},
      {"300,600,1200", std::vector<std::chrono::seconds>{300s, 600s, 1200s}},
      {"31622400", std::vector<std::chrono::seconds>{31622400s}},
      {"", std::nullopt},
      {",", std::nullopt},
      {"300,", std::nullopt},
      {"300, 600", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"5m", std::nullopt},
      {"31622401", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseRetryDelays(c.text), c.delays) << c.text;
}

}  // namespace
}  // namespace zelko::mail
