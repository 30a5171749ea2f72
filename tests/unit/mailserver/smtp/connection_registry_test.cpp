// Counting of connections from their start, the wait for an empty registry
// and the refusal after a stop.
#include "mailserver/smtp/connection_registry.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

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

// Both limits: a client at its own limit is refused while others still get
// in; at the total limit everybody is refused; a place given back makes room.
TEST(ConnectionRegistryTest, RefusesBeyondTheLimits) {
  auto registry = std::make_shared<ConnectionRegistry>(ConnectionLimits{5, 2});
  // Either family; an IPv6 client is its own client beside the IPv4 ones.
  const IpAddress a = *ParseIpAddress("192.0.2.1"), b = *ParseIpAddress("2001:db8::1"),
                  c = *ParseIpAddress("192.0.2.2"), d = *ParseIpAddress("2001:db8::2");
  std::vector<std::shared_ptr<ConnectionRegistry::Place>> places;
  Admission why = Admission::Stopped;
  for (const IpAddress& client : {a, a}) places.push_back(registry->Enter(client, &why));
  EXPECT_EQ(why, Admission::Admitted);
  EXPECT_EQ(registry->Enter(a, &why), nullptr);
  EXPECT_EQ(why, Admission::TooMany);
  for (const IpAddress& client : {b, b, c}) places.push_back(registry->Enter(client, &why));
  EXPECT_EQ(registry->counts().live, 5);
  EXPECT_EQ(registry->Enter(d, &why), nullptr);
  EXPECT_EQ(why, Admission::TooMany);
  places.front().reset();  // one of a's
  EXPECT_NE(registry->Enter(d, &why), nullptr);
  EXPECT_EQ(why, Admission::Admitted);
  EXPECT_NE(registry->Enter(a), nullptr);  // a has one again; the place goes at once
  registry->StopAll();
  EXPECT_EQ(registry->Enter(c, &why), nullptr);
  EXPECT_EQ(why, Admission::Stopped);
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
