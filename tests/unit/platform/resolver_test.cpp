// Runs inside the isolation harness: this machine's name maps to 127.0.1.1
// and no DNS server answers, so unknown names fail at once.
#include "platform/resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

namespace zelko {
namespace {

TEST(SystemResolverTest, HostNameResolvesToTheMachineAddress) {
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, 255), 0);
  auto entry = SystemResolver().Lookup(name);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(FormatIPv4(entry->addresses.front()), "127.0.1.1");
}

TEST(SystemResolverTest, UnknownNameFailsAtOnce) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(SystemResolver().Lookup("no-such-host.invalid").has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(StaticResolverTest, ReplacesTheSystemResolver) {
  StaticResolver fake;
  fake.Add("mx.example.test", {"mx.example.test", {::inet_addr("127.0.0.9")}});
  ScopedResolver scoped(fake);
  auto entry = ResolveHost("mx.example.test");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(FormatIPv4(entry->addresses.front()), "127.0.0.9");
  EXPECT_FALSE(ResolveHost("other.test").has_value());
  EXPECT_EQ(fake.Lookups(), 2);
}

}  // namespace
}  // namespace zelko
