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
  EXPECT_EQ(policy.Networks().size(), 4u);  // loopback and three listed
}

TEST(RelayPolicyTest, HostBitsOfAListedNetworkAreIgnoredAndSlashZeroTrustsAll) {
  EXPECT_TRUE(RelayPolicy::Parse("10.9.9.9/8\n", {}).IsTrusted("10.1.1.1"));
  EXPECT_TRUE(RelayPolicy::Parse("0.0.0.0/0\n", {}).IsTrusted("203.0.113.5"));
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
