// The one deadline thread, on a manual clock: what runs when, what a drop
// and a stop keep from running, and that a drop waits for a running action.
#include "platform/deadline_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/stop_flag.h"

namespace zelko {
namespace {

using namespace std::chrono_literals;

// Waits (in real time, for the watch's thread) until `condition` holds.
template <class Condition>
bool Eventually(Condition condition) {
  for (int i = 0; i < 5000 && !condition(); ++i) std::this_thread::sleep_for(1ms);
  return condition();
}

TEST(DeadlineWatchTest, ActionsRunOnceTheirLimitHasPassedInDeadlineOrder) {
  ManualClock clock;
  DeadlineWatch watch(clock);
  std::mutex mutex;
  std::vector<int> ran;
  auto note = [&](int n) {
    return [&, n] {
      std::lock_guard lock(mutex);
      ran.push_back(n);
    };
  };
  ASSERT_TRUE(watch.Watch(3s, note(3)));
  ASSERT_TRUE(watch.Watch(1s, note(1)));
  auto dropped = watch.Watch(2s, note(2));
  ASSERT_TRUE(dropped);
  watch.Drop(*dropped);
  EXPECT_EQ(watch.Watched(), 2u);
  clock.Advance(999ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(watch.Watched(), 2u);  // not yet
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return watch.Watched() == 1; }));
  clock.Advance(10s);
  ASSERT_TRUE(Eventually([&] { return watch.Watched() == 0; }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(ran, (std::vector<int>{1, 3}));
}

// Whoever drops a job may free what its action uses: a drop during the
// action returns only after it.
TEST(DeadlineWatchTest, ADropWaitsForTheActionThatRuns) {
  ManualClock clock;
  DeadlineWatch watch(clock);
  StopFlag entered, release;
  std::atomic<bool> finished{false};
  auto id = watch.Watch(1s, [&] {
    entered.Raise();
    release.WaitFor(10s);
    finished = true;
  });
  ASSERT_TRUE(id);
  clock.Advance(2s);
  ASSERT_TRUE(entered.WaitFor(10s));
  std::thread dropper([&] {
    watch.Drop(*id);
    EXPECT_TRUE(finished.load());
  });
  std::this_thread::sleep_for(20ms);
  release.Raise();
  dropper.join();
}

TEST(DeadlineWatchTest, AStopRunsNothingMoreAndTakesNothingNew) {
  ManualClock clock;
  DeadlineWatch watch(clock);
  std::atomic<int> ran{0};
  ASSERT_TRUE(watch.Watch(1s, [&] { ++ran; }));
  watch.Stop();
  clock.Advance(5s);
  EXPECT_FALSE(watch.Watch(1s, [&] { ++ran; }));
  EXPECT_EQ(watch.Watched(), 0u);
  EXPECT_EQ(ran.load(), 0);
}

// A manual clock that, once armed, moves on by itself just after a reading:
// as if a test moved it between the watch's reading and its wait.
class JumpingClock final : public ManualClock {
 public:
  std::chrono::milliseconds Elapsed() override {
    const std::chrono::milliseconds now = ManualClock::Elapsed();
    if (const long long jump = m_jump.exchange(0)) Advance(std::chrono::milliseconds(jump));
    return now;
  }
  void JumpAfterNextReading(std::chrono::milliseconds duration) { m_jump = duration.count(); }

 private:
  std::atomic<long long> m_jump{0};
};

// The time moved past the next deadline between the watch's reading and its
// wait: that job runs all the same.
TEST(DeadlineWatchTest, TimeMovedOnBeforeTheWaitBeginsIsNotMissed) {
  JumpingClock clock;
  DeadlineWatch watch(clock);
  std::atomic<int> ran{0};
  ASSERT_TRUE(watch.Watch(1s, [&] {
    ++ran;
    clock.JumpAfterNextReading(10s);  // the reading that decides the next wait
  }));
  ASSERT_TRUE(watch.Watch(3s, [&] { ++ran; }));
  clock.Advance(1s);
  EXPECT_TRUE(Eventually([&] { return ran.load() == 2; }));
}

}  // namespace
}  // namespace zelko
