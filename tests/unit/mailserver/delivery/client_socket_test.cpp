// The delivery connection against a real listener on the loopback address:
// replies arrive, silence ends a receive at its limit, and Abort from another
// thread ends a wait at once.
#include "mailserver/delivery/client_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "tests/support/tcp.h"

namespace zelko::mail {
namespace {

using namespace std::chrono_literals;

TEST(ClientSocketTest, ExchangesBytesAndEndsSilentWaits) {
  test::TcpListener listener("127.0.0.1");
  ClientSocket client;
  ASSERT_TRUE(client.valid());
  ASSERT_TRUE(client.Connect(inet_addr("127.0.0.1"), static_cast<std::uint16_t>(listener.port()), 2s));
  UniqueFd peer(::accept(listener.fd(), nullptr, nullptr));
  ASSERT_TRUE(peer.valid());
  ASSERT_EQ(::send(peer.get(), "220 hi\r\n", 8, 0), 8);
  EXPECT_EQ(client.Receive(511, 2s), "220 hi\r\n");
  ASSERT_TRUE(client.Send("HELO x\r\n"));
  char buffer[16] = {};
  EXPECT_EQ(::recv(peer.get(), buffer, sizeof buffer, 0), 8);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.Receive(511, 200ms), "");  // silence ends at the limit
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  peer.Reset();
  EXPECT_EQ(client.Receive(511, 2s), "");  // closed by the peer
}

TEST(ClientSocketTest, AbortEndsAWaitFromAnotherThread) {
  test::TcpListener listener("127.0.0.1");
  ClientSocket client;
  ASSERT_TRUE(client.Connect(inet_addr("127.0.0.1"), static_cast<std::uint16_t>(listener.port()), 2s));
  std::thread aborter([&] {
    std::this_thread::sleep_for(100ms);
    client.Abort();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.Receive(511, 60s), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  aborter.join();
  EXPECT_FALSE(client.Send("QUIT\r\n"));
}

TEST(ClientSocketTest, RefusedConnectFails) {
  std::uint16_t port;
  {
    test::TcpListener listener("127.0.0.1");
    port = listener.port();
  }
  ClientSocket client;
  EXPECT_FALSE(client.Connect(inet_addr("127.0.0.1"), port, 2s));
}

}  // namespace
}  // namespace zelko::mail
