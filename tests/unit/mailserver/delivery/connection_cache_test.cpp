// Connections kept between messages: how many one exchanger may hold, what
// an attempt beyond them waits for, and when a kept connection is said
// goodbye to. The waits run on a manual clock: a test moves it instead of
// waiting.
#include "mailserver/delivery/connection_cache.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/clock.h"

namespace zelko::mail {
namespace {

using namespace std::chrono_literals;

// A manual clock that tells when a wait has begun, so a test acts only once
// the attempt beyond the limit is waiting.
class SignallingClock final : public ManualClock {
 public:
  bool WaitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, std::chrono::milliseconds deadline,
                 const std::function<bool()>& done) override {
    ++m_waits;
    m_waits.notify_all();
    return ManualClock::WaitUntil(wake, lock, deadline, done);
  }
  void AwaitWaiter() {
    for (int seen = m_waits.load(); seen == 0; seen = m_waits.load()) m_waits.wait(seen);
  }

 private:
  std::atomic<int> m_waits{0};
};

const in_addr_t kExchanger = inet_addr("192.0.2.25");
const in_addr_t kOther = inet_addr("192.0.2.26");

TEST(ConnectionCacheTest, AnExchangerHoldsUpToPostfixsTwentyConnections) {
  EXPECT_EQ(ReuseLimits{}.perExchanger, 20u);
  SignallingClock clock;
  ConnectionCache cache(clock);
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(cache.Acquire(kExchanger).socket) << i;  // each opens its own
  EXPECT_EQ(cache.OpenCount(kExchanger), 20u);
  // Another exchanger's count is its own.
  EXPECT_FALSE(cache.Acquire(kOther).socket);
  EXPECT_EQ(cache.OpenCount(kOther), 1u);
  cache.Release(kOther, nullptr, 0);
  EXPECT_EQ(cache.OpenCount(kOther), 0u);
}

// The attempt beyond the limit waits: for a connection that comes back,
// which it then carries on, or, when none does within `wait`, it opens one
// of its own.
TEST(ConnectionCacheTest, AnAttemptBeyondTheLimitWaitsForAConnection) {
  struct Case {
    const char* what;
    bool comesBack;
    std::size_t openAfter;
  };
  for (const Case& c : {Case{"a connection comes back", true, 3}, Case{"none comes back in time", false, 4}}) {
    SCOPED_TRACE(c.what);
    SignallingClock clock;
    ConnectionCache cache(clock, ReuseLimits{.perExchanger = 3});
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(cache.Acquire(kExchanger).socket);
    std::future<ConnectionCache::Lease> beyond =
        std::async(std::launch::async, [&cache] { return cache.Acquire(kExchanger); });
    clock.AwaitWaiter();
    auto socket = std::make_unique<ClientSocket>();
    const ClientSocket* returned = socket.get();
    if (c.comesBack) {
      cache.Release(kExchanger, std::move(socket), 7);
    } else {
      clock.Advance(ReuseLimits{}.wait);
    }
    ConnectionCache::Lease lease = beyond.get();
    EXPECT_EQ(lease.socket.get(), c.comesBack ? returned : nullptr);
    EXPECT_EQ(lease.uses, c.comesBack ? 7 : 0);
    EXPECT_EQ(cache.OpenCount(kExchanger), c.openAfter);
    cache.Release(kExchanger, std::move(lease.socket), lease.uses);
  }
}

// A connection is kept for at most 100 messages, 2 s idle and 5 minutes in
// all; then it gets its goodbye and frees its place.
TEST(ConnectionCacheTest, AConnectionIsKeptWithinItsLimits) {
  struct Case {
    const char* what;
    int uses;
    std::chrono::milliseconds later;  // before the sweep
    std::size_t parked;
  };
  const Case cases[] = {
      {"fresh", 1, 0ms, 1},
      {"at its last message", 99, 1999ms, 1},
      {"carried its most", 100, 0ms, 0},
      {"idle too long", 1, 2000ms, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SignallingClock clock;
    ConnectionCache cache(clock);
    ASSERT_FALSE(cache.Acquire(kExchanger).socket);
    cache.Release(kExchanger, std::make_unique<ClientSocket>(), c.uses);
    clock.Advance(c.later);
    cache.Sweep();
    EXPECT_EQ(cache.ParkedCount(), c.parked);
    EXPECT_EQ(cache.OpenCount(kExchanger), c.parked);
  }
  SignallingClock clock;
  ConnectionCache cache(clock);
  ASSERT_FALSE(cache.Acquire(kExchanger).socket);
  auto socket = std::make_unique<ClientSocket>();
  for (int use = 1; use <= 3; ++use) {  // carried on, idle less than 2 s each time
    cache.Release(kExchanger, std::move(socket), use);
    clock.Advance(1900ms);
    socket = cache.Acquire(kExchanger).socket;
    ASSERT_TRUE(socket) << use;
  }
  clock.Advance(5min);  // past its lifetime while leased
  cache.Release(kExchanger, std::move(socket), 4);
  cache.Sweep();
  EXPECT_EQ(cache.ParkedCount(), 0u);
  EXPECT_EQ(cache.OpenCount(kExchanger), 0u);
}

}  // namespace
}  // namespace zelko::mail
