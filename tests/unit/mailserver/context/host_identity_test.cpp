// Host name and local address list from the resolver's answer and the
// interface addresses.
#include "mailserver/context/host_identity.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace zelko::mail {
namespace {

// inet_addr gives the address in network byte order, the form BuildHostIdentity takes.
std::uint32_t Ip(const char* text) { return ::inet_addr(text); }

TEST(BuildHostIdentityTest, NameAndAddresses) {
  HostEntry entry{"mail.example.test", {Ip("10.0.0.1"), Ip("10.0.0.2")}};
  // The first argument is the bare name; with a resolver entry, its full name becomes the host
  // name.
  HostIdentity host = BuildHostIdentity("mail", entry, {Ip("127.0.0.1"), Ip("10.0.0.2"), Ip("192.0.2.7")});
  EXPECT_EQ(host.hostName, "mail.example.test");
  EXPECT_EQ(host.addresses[0], "10.0.0.1");
  EXPECT_EQ(host.addresses[1], "10.0.0.2");
  EXPECT_EQ(host.addresses[2], "127.0.0.1");
  EXPECT_EQ(host.addresses[3], "192.0.2.7");
  EXPECT_EQ(host.addresses[4], "");
}

// IPv6 interface addresses follow the IPv4 ones, each once, within the ten.
TEST(BuildHostIdentityTest, InterfaceIpv6AddressesComeAfterIpv4) {
  HostEntry entry{"mail.example.test", {Ip("10.0.0.1")}};
  // The fourth argument lists IPv6 interface texts; "::1" given twice is kept once.
  HostIdentity host = BuildHostIdentity("mail", entry, {Ip("127.0.0.1")}, {"::1", "2001:db8::25", "::1"});
  EXPECT_EQ(host.addresses[0], "10.0.0.1");
  EXPECT_EQ(host.addresses[1], "127.0.0.1");
  EXPECT_EQ(host.addresses[2], "::1");
  EXPECT_EQ(host.addresses[3], "2001:db8::25");
  EXPECT_EQ(host.addresses[4], "");

  // Nine IPv4 interface addresses plus the resolver's one fill all ten slots, leaving no room for
  // the IPv6 addresses.
  std::vector<std::uint32_t> nine;
  for (int i = 2; i <= 10; ++i) nine.push_back(Ip(("10.0.0." + std::to_string(i)).c_str()));
  HostIdentity full = BuildHostIdentity("mail", entry, nine, {"2001:db8::25", "2001:db8::26"});
  EXPECT_EQ(full.addresses[9], "10.0.0.10");
}

TEST(BuildHostIdentityTest, AtMostTenAddresses) {
  HostEntry entry{"h", {}};
  std::vector<std::uint32_t> many;
  // Six addresses go to the resolver entry and six to the interfaces: twelve in all, of which only
  // the first ten are kept, in order.
  for (int i = 1; i <= 12; ++i) {
    std::string text = "10.0.0." + std::to_string(i);
    (i <= 6 ? entry.addresses : many).push_back(Ip(text.c_str()));
  }
  HostIdentity host = BuildHostIdentity("h", entry, many);
  EXPECT_EQ(host.addresses[0], "10.0.0.1");
  EXPECT_EQ(host.addresses[9], "10.0.0.10");
}

TEST(BuildHostIdentityTest, UnresolvedNameKeepsTheBareNameAndNoAddresses) {
  // Without a resolver entry the bare name is cut to 199 characters and no address is listed, not
  // even the interface ones passed in.
  HostIdentity host = BuildHostIdentity(std::string(250, 'm'), std::nullopt, {Ip("127.0.0.1")});
  EXPECT_EQ(host.hostName, std::string(199, 'm'));
  for (const auto& address : host.addresses) EXPECT_EQ(address, "");
}

TEST(DiscoverHostIdentityTest, UsesTheResolverSeam) {
  // Zero-filled and given one byte less than its size, so the name stays terminated even if
  // gethostname truncates it.
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  StaticResolver resolver;
  // Keyed by this machine's own name, the name DiscoverHostIdentity asks the resolver about.
  resolver.Add(name, HostEntry{"full.name.test", {Ip("192.0.2.1")}});
  ScopedResolver scoped(resolver);
  HostIdentity found = DiscoverHostIdentity();
  EXPECT_EQ(found.hostName, "full.name.test");
  EXPECT_EQ(found.addresses[0], "192.0.2.1");
  EXPECT_EQ(found.addresses[1], "127.0.0.1");  // the loopback interface

  StaticResolver nothing;
  // Made while `scoped` is still alive; the expectations below need this later resolver, which
  // knows no name, to be the one used.
  ScopedResolver none(nothing);
  HostIdentity bare = DiscoverHostIdentity();
  EXPECT_EQ(bare.hostName, name);
  EXPECT_EQ(bare.addresses[0], "");
}

}  // namespace
}  // namespace zelko::mail
