#include "platform/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zelko {
namespace {

TEST(ManualClockTest, SleepAdvancesTimeWithoutWaiting) {
  ManualClock clock(1000);
  auto start = std::chrono::steady_clock::now();
  clock.Sleep(std::chrono::hours(2));
  Pause(clock, std::chrono::milliseconds(500));
  Pause(clock, std::chrono::milliseconds(500));
  Pause(clock, std::chrono::milliseconds(0));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(clock.Now(), 1000 + 7200 + 1);
  EXPECT_EQ(clock.Slept(), std::chrono::milliseconds(7201000));
}

TEST(ManualClockTest, UnreadableClockGivesNothing) {
  ManualClock clock(5);
  clock.SetReadable(false);
  EXPECT_FALSE(clock.Now().has_value());
  EXPECT_FALSE(clock.LocalTime(5).has_value());
}

TEST(ManualClockTest, WaitUntilEndsWhenDoneOrWhenTheTimeIsMovedToItsDeadline) {
  ManualClock clock(100);
  std::mutex mutex;
  std::condition_variable wake;
  std::unique_lock lock(mutex);
  EXPECT_TRUE(clock.WaitUntil(wake, lock, std::chrono::hours(2), [] { return true; }));
  std::atomic<bool> returned{false};
  std::atomic<int> minutes{0};
  std::thread mover([&] {
    while (!returned) {
      clock.Advance(std::chrono::minutes(1));
      ++minutes;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  EXPECT_FALSE(clock.WaitUntil(wake, lock, std::chrono::hours(2), [] { return false; }));
  returned = true;
  mover.join();
  EXPECT_GE(minutes.load(), 120);                          // not before the deadline
  EXPECT_EQ(clock.Slept(), std::chrono::milliseconds(0));  // moved on, not slept
}

// The deadline counts from the clock's start, not from the wait's: a time
// moved past it after the caller read the clock ends the wait at once (a
// length counted from the wait's start would never end on a still clock).
TEST(ManualClockTest, ADeadlineThatHasPassedEndsTheWaitAtOnce) {
  ManualClock clock;
  std::mutex mutex;
  std::condition_variable wake;
  std::unique_lock lock(mutex);
  const std::chrono::milliseconds deadline = clock.Elapsed() + std::chrono::seconds(1);
  clock.Advance(std::chrono::seconds(10));
  EXPECT_FALSE(clock.WaitUntil(wake, lock, deadline, [] { return false; }));
}

TEST(SystemClockTest, WaitUntilEndsWhenDone) {
  SystemClock clock;
  std::mutex mutex;
  std::condition_variable wake;
  std::unique_lock lock(mutex);
  EXPECT_TRUE(clock.WaitUntil(wake, lock, clock.Elapsed() + std::chrono::hours(1), [] { return true; }));
  EXPECT_FALSE(clock.WaitUntil(wake, lock, clock.Elapsed() + std::chrono::milliseconds(1), [] { return false; }));
}

TEST(ClockTest, RealClockIsOneSystemClock) {
  EXPECT_EQ(&RealClock(), &RealClock());
  EXPECT_NE(dynamic_cast<SystemClock*>(&RealClock()), nullptr);
  EXPECT_TRUE(RealClock().Now().has_value());
}

}  // namespace
}  // namespace zelko
