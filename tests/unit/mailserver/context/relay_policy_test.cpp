// Which clients may relay: loopback, this machine's own addresses and the
// networks of "relay_networks.inf".
#include "mailserver/context/relay_policy.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace zelko::mail {
namespace {

TEST(RelayPolicyTest, TrustsLoopbackOwnAddressesAndListedNetworks) {
  RelayPolicy policy = RelayPolicy::Parse(
      "# offices\n192.168.10.0/24\r\n  10.1.2.3  \nnot a network\n172.16.0.0/33\n172.16.0.0/x\n10.200.0.0/16\n",
      {"192.0.2.7"});
  struct Case {
    const char* peer;
    bool trusted;
  };
  const Case cases[] = {
      {"127.0.0.1", true},     {"127.255.0.9", true},   {"192.0.2.7", true}, {"192.168.10.77", true},
      {"192.168.11.1", false}, {"10.1.2.3", true},      {"10.1.2.4", false}, {"10.200.99.1", true},
      {"172.16.0.1", false},   {"198.51.100.1", false}, {"garbage", false},  {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(policy.IsTrusted(c.peer), c.trusted) << c.peer;
  EXPECT_EQ(policy.Networks().size(), 5u);  // both loopbacks and three listed
}

TEST(RelayPolicyTest, HostBitsOfAListedNetworkAreIgnoredAndSlashZeroTrustsAll) {
  EXPECT_TRUE(RelayPolicy::Parse("10.9.9.9/8\n", {}).IsTrusted("10.1.1.1"));
  EXPECT_TRUE(RelayPolicy::Parse("0.0.0.0/0\n", {}).IsTrusted("203.0.113.5"));
}

// IPv6: listed prefixes, ::1 and own IPv6 addresses are trusted; an
// IPv4-mapped address is the IPv4 address it carries, so it is trusted
// exactly when that IPv4 address is, and never through an IPv6 prefix.
TEST(RelayPolicyTest, Ipv6PrefixesAndMappedAddresses) {
  RelayPolicy policy =
      RelayPolicy::Parse("2001:db8::/32\n192.168.10.0/24\nfd00:1:2:3::7\n2001:db8::/129\n::/x\n::ffff:0:0/96\n",
                         {"192.0.2.7", "2001:db8:ffff::1", "fe80::1"});
  struct Case {
    const char* peer;
    bool trusted;
  };
  const Case cases[] = {
      {"::1", true},
      {"[::1]", true},
      {"IPv6:::1", true},
      {"::2", false},
      {"2001:db8::1", true},
      {"2001:db8:ffff:ffff::9", true},
      {"2001:db9::1", false},
      {"2001:DB8::1", true},
      {"fd00:1:2:3::7", true},
      {"fd00:1:2:3::8", false},
      {"fe80::1", true},  // an own address
      {"fe80::2", false},
      {"::ffff:127.0.0.1", true},
      {"::ffff:192.168.10.5", true},
      {"::ffff:192.168.11.5", false},
      {"::ffff:192.0.2.7", true},
      {"::ffff:198.51.100.1", false},  // a stranger stays a stranger
      {"::ffff:c000:207", true},       // the same, written in hex
      {"2001:db8::ffff:c000:207", true},
      {"64:ff9b::c000:207", false},
      {"198.51.100.1", false},
      {"2001:db8::1%eth0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(policy.IsTrusted(c.peer), c.trusted) << c.peer;
  // Listed: 2001:db8::/32, 192.168.10.0/24, fd00:1:2:3::7/128; "::ffff:0:0/96"
  // is read as IPv4 0.0.0.0 with a prefix beyond 32 and skipped.
  EXPECT_EQ(policy.Networks().size(), 5u);
}

TEST(RelayPolicyTest, HostBitsOfAnIpv6NetworkAreIgnoredAndSlashZeroTrustsAllOfItsFamily) {
  EXPECT_TRUE(RelayPolicy::Parse("2001:db8:1:2::9/48\n", {}).IsTrusted("2001:db8:1:ffff::1"));
  EXPECT_FALSE(RelayPolicy::Parse("2001:db8:1:2::9/48\n", {}).IsTrusted("2001:db8:2::1"));
  EXPECT_TRUE(RelayPolicy::Parse("::/0\n", {}).IsTrusted("2a00:1450::1"));
  EXPECT_FALSE(RelayPolicy::Parse("::/0\n", {}).IsTrusted("203.0.113.5"));
  EXPECT_FALSE(RelayPolicy::Parse("0.0.0.0/0\n", {}).IsTrusted("2a00:1450::1"));
}

class RelayPolicyFileTest : public test::TempDirTest {};

TEST_F(RelayPolicyFileTest, AMissingFileListsNoNetwork) {
  RelayPolicy policy = RelayPolicy::Load(temp(), {});
  EXPECT_TRUE(policy.IsTrusted("127.0.0.1"));
  EXPECT_FALSE(policy.IsTrusted("192.168.10.1"));
  test::WriteFile(temp() / "relay_networks.inf", "192.168.10.0/24\n");
  EXPECT_TRUE(RelayPolicy::Load(temp(), {}).IsTrusted("192.168.10.1"));
}

}  // namespace
}  // namespace zelko::mail
