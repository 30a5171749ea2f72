// The listening sockets of a /proc/net/tcp table, and the owner of a port
// this test holds itself.
#include "manager/core/port_owner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/tcp.h"

namespace zelko {
namespace {

// The rows are in /proc/net/tcp form. The local port is the hex after the colon, so 1F90 is 8080,
// 0019 is 25 and 1F91 is 8081. The inode is the tenth column. Only rows in state 0A (listen)
// count.
TEST(ListeningInodes, OnlyListeningSocketsOnThePort) {
  // Row 1 is on 8080 but in state 01, so its inode 2222 must not be returned. The header and the
  // "garbage" line must be skipped without failing the parse.
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1111 1 0\n"
      "   1: 0100007F:1F90 0100007F:D2F0 01 00000000:00000000 00:00000000 00000000     0        0 2222 1 0\n"
      "   2: 0101007F:0019 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 3333 1 0\n"
      "   3: 00000000:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4444 1 0\n"
      "garbage\n";
  EXPECT_EQ(ListeningInodes(table, 8080), std::vector<unsigned long>{1111});
  EXPECT_EQ(ListeningInodes(table, 25), std::vector<unsigned long>{3333});
  // No row has port 80 (0050), so the result is empty. An empty table also gives an empty result,
  // not an error.
  EXPECT_TRUE(ListeningInodes(table, 80).empty());
  EXPECT_TRUE(ListeningInodes("", 80).empty());
}

// A real listener is opened on all addresses in this very process, so the owner found must carry
// this test's pid and some name.
TEST(FindPortOwner, NamesTheProcessHoldingTheSocket) {
  test::TcpListener listener("0.0.0.0");
  std::optional<PortOwner> owner = FindPortOwner(listener.port());
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->pid, ::getpid());
  EXPECT_FALSE(owner->name.empty());
  // A port nothing listens on gives no owner at all.
  EXPECT_FALSE(FindPortOwner(test::UnusedPort()));
}

}  // namespace
}  // namespace zelko
