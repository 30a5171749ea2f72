// The stop flag: a raised flag ends waits at once, in real time and on a
// clock.
#include "platform/stop_flag.h"

#include <gtest/gtest.h>

#include <thread>

namespace zelko {
namespace {

using namespace std::chrono_literals;

TEST(StopFlagTest, WaitEndsOnRaise) {
  StopFlag stop;
  EXPECT_FALSE(stop.Raised());
  EXPECT_FALSE(stop.WaitFor(10ms));
  std::thread raiser([&] {
    std::this_thread::sleep_for(50ms);
    stop.Raise();
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(stop.WaitFor(std::chrono::hours(1)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  raiser.join();
  EXPECT_TRUE(stop.WaitFor(std::chrono::hours(1)));  // later waits end at once
}

TEST(StopFlagTest, ANudgeEndsOneWaitWithoutRaising) {
  StopFlag stop;
  stop.Nudge();
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(stop.WaitFor(std::chrono::hours(1)));  // ends at once, not raised
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_FALSE(stop.WaitFor(10ms));  // the nudge was used up
  EXPECT_FALSE(stop.Raised());
}

TEST(StopFlagTest, WaitOnAManualClockEndsWhenTheTimeHasPassed) {
  ManualClock clock(1000);
  StopFlag stop;
  std::thread mover([&] {
    std::this_thread::sleep_for(20ms);
    clock.Advance(std::chrono::hours(2));
  });
  EXPECT_FALSE(stop.WaitFor(std::chrono::hours(2), clock));
  mover.join();
  stop.Raise();
  EXPECT_TRUE(stop.WaitFor(std::chrono::hours(2), clock));
}

}  // namespace
}  // namespace zelko
