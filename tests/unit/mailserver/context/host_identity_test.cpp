// Host name and local address list from the resolver's answer and the
// interface addresses.
#include "mailserver/context/host_identity.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "mailserver/context/mail_context.h"

namespace zelko::mail {
namespace {

std::uint32_t Ip(const char* text) { return ::inet_addr(text); }

TEST(BuildLocalHostTest, NameAndAddresses) {
  HostEntry entry{"mail.example.test", {Ip("10.0.0.1"), Ip("10.0.0.2")}};
  HostIdentity host = BuildHostIdentity("mail", entry, {Ip("127.0.0.1"), Ip("10.0.0.2"), Ip("192.0.2.7")});
  EXPECT_EQ(host.hostName, "mail.example.test");
  EXPECT_EQ(host.addresses[0], "10.0.0.1");
  EXPECT_EQ(host.addresses[1], "10.0.0.2");
  EXPECT_EQ(host.addresses[2], "127.0.0.1");
  EXPECT_EQ(host.addresses[3], "192.0.2.7");
  EXPECT_EQ(host.addresses[4], "");
}

TEST(BuildLocalHostTest, AtMostTenAddresses) {
  HostEntry entry{"h", {}};
  std::vector<std::uint32_t> many;
  for (int i = 1; i <= 12; ++i) {
    std::string text = "10.0.0." + std::to_string(i);
    (i <= 6 ? entry.addresses : many).push_back(Ip(text.c_str()));
  }
  HostIdentity host = BuildHostIdentity("h", entry, many);
  EXPECT_EQ(host.addresses[0], "10.0.0.1");
  EXPECT_EQ(host.addresses[9], "10.0.0.10");
}

TEST(BuildLocalHostTest, UnresolvedNameKeepsTheBareNameAndNoAddresses) {
  HostIdentity host = BuildHostIdentity(std::string(250, 'm'), std::nullopt, {Ip("127.0.0.1")});
  EXPECT_EQ(host.hostName, std::string(199, 'm'));
  for (const auto& address : host.addresses) EXPECT_EQ(address, "");
}

TEST(DiscoverHostNameTest, UsesTheResolverSeam) {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  StaticResolver resolver;
  resolver.Add(name, HostEntry{"full.name.test", {Ip("192.0.2.1")}});
  ScopedResolver scoped(resolver);
  DiscoverHostName();
  EXPECT_EQ(Values().hostName, "full.name.test");
  EXPECT_EQ(Values().localAddresses[0], "192.0.2.1");
  EXPECT_EQ(Values().localAddresses[1], "127.0.0.1");  // the loopback interface

  StaticResolver nothing;
  ScopedResolver none(nothing);
  DiscoverHostName();
  EXPECT_EQ(Values().hostName, name);
  EXPECT_EQ(Values().localAddresses[0], "");
}

}  // namespace
}  // namespace zelko::mail
