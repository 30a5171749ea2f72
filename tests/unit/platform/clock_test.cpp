#include "platform/clock.h"

#include <gtest/gtest.h>

namespace zelko {
namespace {

TEST(ManualClockTest, SleepAdvancesTimeWithoutWaiting) {
  ManualClock clock(1000);
  ScopedClock scoped(clock);
  auto start = std::chrono::steady_clock::now();
  CurrentClock().Sleep(std::chrono::hours(2));
  CurrentClock().Sleep(std::chrono::milliseconds(500));
  CurrentClock().Sleep(std::chrono::milliseconds(500));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(CurrentClock().Now(), 1000 + 7200 + 1);
  EXPECT_EQ(clock.Slept(), std::chrono::milliseconds(7201000));
}

TEST(ManualClockTest, UnreadableClockGivesNothing) {
  ManualClock clock(5);
  clock.SetReadable(false);
  EXPECT_FALSE(clock.Now().has_value());
  EXPECT_FALSE(clock.LocalTime(5).has_value());
}

TEST(ClockTest, ScopedClockRestoresThePreviousClock) {
  Clock* before = &CurrentClock();
  {
    ManualClock clock;
    ScopedClock scoped(clock);
    EXPECT_EQ(&CurrentClock(), &clock);
  }
  EXPECT_EQ(&CurrentClock(), before);
  EXPECT_TRUE(CurrentClock().Now().has_value());
}

}  // namespace
}  // namespace zelko
