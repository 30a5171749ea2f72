// Counting of connections from their start, the wait for an empty registry
// and the refusal after a stop.
#include "mailserver/smtp/connection_registry.h"

#include <gtest/gtest.h>

#include <thread>

namespace zelko::mail {
namespace {

using namespace std::chrono_literals;

TEST(ConnectionRegistryTest, CountsEachPlaceUntilItIsGiven) {
  auto registry = std::make_shared<ConnectionRegistry>();
  EXPECT_TRUE(registry->WaitUntilEmpty(0ms));
  auto first = registry->Enter();
  auto second = registry->Enter();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(registry->counts().live, 2);
  EXPECT_FALSE(registry->WaitUntilEmpty(10ms));
  first.reset();
  EXPECT_EQ(registry->counts().live, 1);
  std::thread holder([place = std::move(second)]() mutable {
    std::this_thread::sleep_for(50ms);
    place.reset();
  });
  EXPECT_TRUE(registry->WaitUntilEmpty(5s));
  EXPECT_EQ(registry->counts().live, 0);
  holder.join();
}

TEST(ConnectionRegistryTest, PlaceKeepsTheRegistry) {
  auto registry = std::make_shared<ConnectionRegistry>();
  std::weak_ptr<ConnectionRegistry> weak = registry;
  auto place = registry->Enter();
  registry.reset();
  EXPECT_FALSE(weak.expired());
  place.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(ConnectionRegistryTest, NothingEntersAfterTheStop) {
  auto registry = std::make_shared<ConnectionRegistry>();
  auto before = registry->Enter();
  registry->StopAll();
  EXPECT_EQ(registry->Enter(), nullptr);
  EXPECT_EQ(registry->counts().live, 1);
  before.reset();
  EXPECT_TRUE(registry->WaitUntilEmpty(0ms));
}

TEST(ConnectionRegistryTest, CountsHowConnectionsEnded) {
  auto registry = std::make_shared<ConnectionRegistry>();
  registry->CountEnd(true);
  registry->CountEnd(false);
  registry->CountEnd(false);
  EXPECT_EQ(registry->counts().endedFromOutside, 1);
  EXPECT_EQ(registry->counts().endedByConnectionThread, 2);
}

}  // namespace
}  // namespace zelko::mail
