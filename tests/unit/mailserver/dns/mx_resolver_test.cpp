// LookupMX against a UDP peer of the test on 127.0.0.1: the query as sent,
// which datagrams count as the reply, the settings file and the default
// server. Names resolve through a StaticResolver.
#include "mailserver/dns/mx_resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <future>

#include "mailserver/dns/mx_message.h"
#include "platform/resolver.h"
#include "platform/unique_fd.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/mailserver/dns/dns_bytes.h"

namespace zelko::mail {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using zelko::test::ReadFile;
using zelko::test::WriteFile;

// A UDP socket on 127.0.0.1 that plays the DNS server.
class UdpPeer {
 public:
  UdpPeer() : m_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(m_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(m_fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
  }
  std::uint16_t port() const { return m_port; }

  // The next datagram and who sent it; nothing after `wait`.
  std::optional<std::string> Receive(std::chrono::milliseconds wait = 3000ms) {
    pollfd ready{m_fd.get(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    char buffer[2048];
    socklen_t length = sizeof m_client;
    ssize_t n = ::recvfrom(m_fd.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&m_client), &length);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }
  // Sends to whoever sent the last datagram.
  void Reply(const std::string& bytes) {
    ::sendto(m_fd.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&m_client), sizeof m_client);
  }
  void ReplyFrom(UdpPeer& other, const std::string& bytes) {
    ::sendto(other.m_fd.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&m_client), sizeof m_client);
  }

 private:
  UniqueFd m_fd;
  std::uint16_t m_port = 0;
  sockaddr_in m_client{};
};

class MxResolver : public zelko::test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    m_resolver.Add("mx.example.test", HostEntry{"mx.example.test", {htonl(0x7F000009)}});
    m_resolver.Add("dns.test", HostEntry{"dns.test", {htonl(INADDR_LOOPBACK)}});
    WriteFile(DnsFile(), "127.0.0.1\r\n");
  }
  fs::path DnsFile() const { return temp() / "mail_dns.inf"; }
  MxLookupSettings Settings(std::chrono::milliseconds wait = 3000ms) {
    return MxLookupSettings{temp().string(), m_counter, m_peer.port(), wait, (temp() / "resolv.conf").string()};
  }
  std::future<std::string> LookupLater(std::string domain, std::chrono::milliseconds wait = 3000ms) {
    return std::async(std::launch::async,
                      [this, domain, settings = Settings(wait)] { return LookupMX(settings, domain); });
  }

  std::atomic<std::uint16_t> m_counter{1};
  UdpPeer m_peer;
  StaticResolver m_resolver;
  ScopedResolver m_scopedResolver{m_resolver};
};

TEST_F(MxResolver, SendsTheQueryAndTakesTheExchangerBeforeThePointer) {
  m_counter = 0x4242;
  auto result = LookupLater("example.test");
  auto query = m_peer.Receive();
  ASSERT_TRUE(query);
  EXPECT_EQ(*query, BuildMxQuery(0x4242, "example.test"));
  m_peer.Reply(test::MxReply(0x4242, "example.test", {test::Labels({"mx"}, 12)}));
  EXPECT_EQ(result.get(), "mx.example.test");
  EXPECT_EQ(m_counter.load(), 0x4243);
}

TEST_F(MxResolver, IgnoresOtherIdentifiersAndOtherSendersUntilTheReply) {
  auto result = LookupLater("example.test");
  ASSERT_TRUE(m_peer.Receive());
  UdpPeer stranger;
  m_peer.ReplyFrom(stranger, test::MxReply(1, "example.test", {test::Labels({"evil"}, 12)}));
  m_peer.Reply(test::MxReply(2, "example.test", {test::Labels({"evil"}, 12)}));
  m_peer.Reply("\x01");
  m_peer.Reply(test::MxReply(1, "example.test", {test::Labels({"mx", "example", "test"})}));
  EXPECT_EQ(result.get(), "mx.example.test");
}

TEST_F(MxResolver, NoAcceptedReplyWithinTheWaitIsNoResult) {
  auto start = std::chrono::steady_clock::now();
  auto result = LookupLater("example.test", 300ms);
  ASSERT_TRUE(m_peer.Receive());
  m_peer.Reply(test::MxReply(77, "example.test", {test::Labels({"mx"}, 12)}));
  EXPECT_EQ(result.get(), "");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST_F(MxResolver, ALostQueryIsSentAgainWithinTheWait) {
  auto result = LookupLater("example.test", 3000ms);
  auto first = m_peer.Receive();
  ASSERT_TRUE(first);  // lost: no reply
  auto again = m_peer.Receive();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  m_peer.Reply(test::MxReply(1, "example.test", {test::Labels({"mx"}, 12)}));
  EXPECT_EQ(result.get(), "mx.example.test");
}

TEST_F(MxResolver, AQueryIsSentThreeTimesAtMost) {
  auto result = LookupLater("example.test", 300ms);
  for (int i = 0; i < kDnsSends; ++i) EXPECT_TRUE(m_peer.Receive()) << i;
  EXPECT_EQ(result.get(), "");
  EXPECT_FALSE(m_peer.Receive(0ms));
}

TEST_F(MxResolver, AnErrorReplyGivesNoExchanger) {
  auto result = LookupLater("nowhere.test");
  ASSERT_TRUE(m_peer.Receive());
  m_peer.Reply(test::MxReply(1, "nowhere.test", {}, 0x8183));
  EXPECT_EQ(result.get(), "");
}

TEST_F(MxResolver, DottedQuadsAndEmptyDomainsSendNothing) {
  EXPECT_EQ(LookupMX(Settings(), "192.168.1.20"), "");
  EXPECT_EQ(LookupMX(Settings(), ""), "");
  EXPECT_FALSE(m_peer.Receive(100ms));
  EXPECT_EQ(m_counter.load(), 1);
}

TEST_F(MxResolver, ALongDomainIsQueriedButItsReplyNotRead) {
  std::string domain = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                       std::string(29, 'd') + ".test";
  ASSERT_EQ(domain.size(), 226u);
  m_resolver.Add("mx." + domain, HostEntry{"", {htonl(0x7F000009)}});
  auto result = LookupLater(domain);
  ASSERT_TRUE(m_peer.Receive());
  m_peer.Reply(test::MxReply(1, domain, {test::Labels({"mx"}, 12)}));
  EXPECT_EQ(result.get(), "");
}

TEST_F(MxResolver, TheSettingsFileIsReadForEveryQuery) {
  WriteFile(DnsFile(), "unknown.test\nignored\n");
  EXPECT_EQ(LookupMX(Settings(), "example.test"), "");
  EXPECT_EQ(m_counter.load(), 1);
  WriteFile(DnsFile(), "dns.test");
  auto result = LookupLater("example.test");
  ASSERT_TRUE(m_peer.Receive());
  m_peer.Reply(test::MxReply(1, "example.test", {test::Labels({"mx"}, 12)}));
  EXPECT_EQ(result.get(), "mx.example.test");
}

TEST_F(MxResolver, BroadcastAddressIsTakenWithoutANameLookup) {
  WriteFile(DnsFile(), "255.255.255.255\n");
  int before = m_resolver.Lookups();
  EXPECT_EQ(LookupMX(Settings(300ms), "example.test"), "");
  EXPECT_EQ(m_resolver.Lookups(), before);
}

TEST_F(MxResolver, AMissingSettingsFileIsCreatedWithTheDefaultServer) {
  fs::remove(DnsFile());
  WriteFile(temp() / "resolv.conf", "# local\nsearch test\nnameserver 127.0.0.1\nnameserver 10.0.0.1\n");
  auto result = LookupLater("example.test");
  ASSERT_TRUE(m_peer.Receive());
  m_peer.Reply(test::MxReply(1, "example.test", {test::Labels({"mx"}, 12)}));
  EXPECT_EQ(result.get(), "mx.example.test");
  EXPECT_EQ(ReadFile(DnsFile()), "127.0.0.1\r\n");
}

TEST_F(MxResolver, DefaultServerWithoutANameserverLineIsLocalhost) {
  EXPECT_EQ(DefaultDnsServer((temp() / "none").string()), "localhost");
  WriteFile(temp() / "resolv.conf", "search test\n");
  EXPECT_EQ(DefaultDnsServer((temp() / "resolv.conf").string()), "localhost");
  fs::remove(DnsFile());
  WriteFile(temp() / "resolv.conf", "");
  EXPECT_EQ(ReadDnsServer(Settings()), "localhost");
  EXPECT_EQ(ReadFile(DnsFile()), "localhost\r\n");
  WriteFile(DnsFile(), "");
  EXPECT_EQ(ReadDnsServer(Settings()), "localhost");
  WriteFile(DnsFile(), std::string(300, 's') + "\n");
  EXPECT_EQ(ReadDnsServer(Settings()), std::string(259, 's'));
}

TEST_F(MxResolver, ARefusedPortEndsAtOnce) {
  MxLookupSettings settings = Settings(3000ms);
  {
    UdpPeer gone;
    settings.serverPort = gone.port();
  }
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(LookupMX(settings, "example.test"), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
}

}  // namespace
}  // namespace zelko::mail
