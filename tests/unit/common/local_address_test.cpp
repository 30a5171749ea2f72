// Runs inside the isolation harness, where this machine's name resolves to
// 127.0.1.1: the probe goes there, not to the loopback address.
#include "common/local_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/resolver.h"
#include "tests/support/tcp.h"

namespace zelko {
namespace {

TEST(GetLocalAddressTest, UsesTheHostNameAddress) { EXPECT_EQ(FormatIPv4(GetLocalAddress()), "127.0.1.1"); }

TEST(GetLocalAddressTest, FallsBackToTheRouteWhenTheNameDoesNotResolve) {
  StaticResolver nothing;
  ScopedResolver scoped(nothing);
  // The UDP connect picks the outgoing interface; the harness has no route
  // to the documentation address, so no address is found at all.
  EXPECT_EQ(GetLocalAddress(), 0u);
  EXPECT_EQ(nothing.Lookups(), 1);
}

// With a route towards the documentation address, the UDP socket's own
// address is the answer. Run in a network namespace of its own, so the route
// exists only there.
TEST(GetLocalAddressTest, RouteFallbackGivesTheOutgoingAddress) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(2);
    if (std::system("ip link set lo up && ip addr add 127.0.1.1/32 dev lo && "
                    "ip route add 198.51.100.0/24 dev lo src 127.0.1.1") != 0)
      ::_exit(3);
    StaticResolver nothing;
    ScopedResolver scoped(nothing);
    ::_exit(FormatIPv4(GetLocalAddress()) == "127.0.1.1" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong address, 2: no namespace, 3: no route";
}

TEST(ProbeTest, ServerOnAllAddressesIsAlive) {
  test::TcpListener server("0.0.0.0");
  EXPECT_TRUE(IsPortAlive(server.port()));
  EXPECT_TRUE(ProbePort(server.port()));
}

TEST(ProbeTest, NothingListeningIsNotAlive) {
  int port = test::UnusedPort();
  EXPECT_FALSE(IsPortAlive(port));
  EXPECT_FALSE(ProbePort(port));
}

TEST(ProbeTest, ServerOnLoopbackOnlyIsNotAlive) {
  test::TcpListener server("127.0.0.1");
  EXPECT_FALSE(IsPortAlive(server.port()));
  EXPECT_FALSE(ProbePort(server.port()));
}

TEST(ProbeTest, NoLocalAddressMeansNothingRuns) {
  test::TcpListener server("0.0.0.0");
  StaticResolver nothing;
  ScopedResolver scoped(nothing);
  ASSERT_EQ(GetLocalAddress(), 0u);
  EXPECT_FALSE(IsPortAlive(server.port()));
  EXPECT_FALSE(ProbePort(server.port()));
}

}  // namespace
}  // namespace zelko
