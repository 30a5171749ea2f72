// FindExchangers against a DNS server of the test on 127.0.0.1 (UDP, and TCP
// on the same port after a truncated reply): the query as sent, which
// datagrams count as the reply, the waits, the settings file and the default
// server. Names resolve through a StaticResolver.
#include "mailserver/dns/mx_resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <future>
#include <thread>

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
  // Binding to port 0 lets the kernel choose a free port, which getsockname then reads back.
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
    // recvfrom records the sender in m_client, which Reply and ReplyFrom answer; a datagram over
    // 2048 bytes is cut.
    ssize_t n = ::recvfrom(m_fd.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&m_client), &length);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }
  // Sends to whoever sent the last datagram.
  void Reply(const std::string& bytes) {
    ::sendto(m_fd.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&m_client), sizeof m_client);
  }
  // Sends from the other peer's socket, so the reply reaches the client from a source port that is
  // not the server's.
  void ReplyFrom(UdpPeer& other, const std::string& bytes) {
    ::sendto(other.m_fd.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&m_client), sizeof m_client);
  }

 private:
  UniqueFd m_fd;
  std::uint16_t m_port = 0;
  sockaddr_in m_client{};
};

// A TCP listener on 127.0.0.1:`port` that answers one query with `reply`
// (each with its two-byte length), as a server does after a truncated UDP
// reply. Keeps the query it got.
class TcpPeer {
 public:
  // TCP and UDP ports are separate, so the UDP peer's port number can be bound here; SO_REUSEADDR
  // allows binding again while an earlier connection on that port lingers.
  explicit TcpPeer(std::uint16_t port) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    int on = 1;
    ::setsockopt(m_fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // bound() is true only if both bind and listen succeeded; tests assert it before use.
    m_bound =
        ::bind(m_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(m_fd.get(), 4) == 0;
  }
  bool bound() const { return m_bound; }
  // Serves one connection: reads a query, answers with `reply` made for its identifier.
  std::optional<std::string> ServeOne(const std::function<std::string(std::uint16_t id)>& reply) {
    pollfd ready{m_fd.get(), POLLIN, 0};
    // Gives up after five seconds without a connection.
    if (::poll(&ready, 1, 5000) <= 0) return std::nullopt;
    UniqueFd peer(::accept(m_fd.get(), nullptr, nullptr));
    std::string got;
    char buffer[1024];
    // A 30-byte query arrives as 32 bytes whose first two say 30, so reading ends once 32 are in.
    while (got.size() < 2 || got.size() < 2u + test::QueryId(got)) {  // the length, read as an identifier is
      ssize_t n = ::recv(peer.get(), buffer, sizeof buffer, 0);
      if (n <= 0) return std::nullopt;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    std::string query = got.substr(2);
    std::string answer = reply(test::QueryId(query));
    std::string framed;
    test::PutU16(framed, static_cast<std::uint16_t>(answer.size()));
    // The send below uses MSG_NOSIGNAL so a connection closed by the resolver does not raise
    // SIGPIPE in the test.
    framed += answer;
    ::send(peer.get(), framed.data(), framed.size(), MSG_NOSIGNAL);
    return query;
  }

 private:
  UniqueFd m_fd;
  bool m_bound = false;
};

using Kind = Exchangers::Kind;

class MxResolver : public zelko::test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    m_resolver.Add("dns.test", HostEntry{"dns.test", {htonl(INADDR_LOOPBACK)}});
    WriteFile(DnsFile(), "127.0.0.1\r\n");
  }
  fs::path DnsFile() const { return temp() / "mail_dns.inf"; }
  // The settings take the temporary folder holding the settings file, the identifier counter, the
  // peer's port, the wait and a resolv.conf path in that folder. A tieBreak of bound - 1 keeps
  // tied exchangers in the order given.
  MxLookupSettings Settings(std::chrono::milliseconds wait = 3000ms) {
    MxLookupSettings settings{temp().string(), m_counter, m_peer.port(), wait, (temp() / "resolv.conf").string()};
    settings.tieBreak = [](std::size_t bound) { return bound - 1; };
    return settings;
  }
  std::future<Exchangers> FindLater(std::string domain, std::chrono::milliseconds wait = 3000ms) {
    // The lookup blocks on its socket, so it runs on another thread while the test thread plays
    // the server.
    return std::async(std::launch::async,
                      [this, domain, settings = Settings(wait)] { return FindExchangers(settings, domain); });
  }
  // Receives a query and answers it with `records` under its identifier.
  void Answer(std::string_view domain, const std::vector<test::MxData>& records, std::uint16_t flags = 0x8180) {
    std::optional<std::string> query = m_peer.Receive();
    ASSERT_TRUE(query);
    m_peer.Reply(test::MxReply(test::QueryId(*query), domain, records, flags));
  }

  // A lookup whose every query (a failed one is asked again) gets
  // `records` under its identifier.
  Exchangers Served(std::string_view domain, const std::vector<test::MxData>& records, std::uint16_t flags) {
    auto result = FindLater(std::string(domain));
    while (result.wait_for(0ms) != std::future_status::ready) {
      if (std::optional<std::string> query = m_peer.Receive(50ms))
        m_peer.Reply(test::MxReply(test::QueryId(*query), domain, records, flags));
    }
    return result.get();
  }

  // Supplies query identifiers; tests read it to count the queries sent, starting from 1.
  std::atomic<std::uint16_t> m_counter{1};
  UdpPeer m_peer;
  StaticResolver m_resolver;
  // Declared after m_resolver, so it is destroyed before the resolver it was given.
  ScopedResolver m_scopedResolver{m_resolver};
};

TEST_F(MxResolver, SendsAStandardQueryAndFollowsThePointers) {
  const std::string domain = "sub.zone.test";
  auto result = FindLater(domain);
  auto query = m_peer.Receive();
  ASSERT_TRUE(query);
  // Recursion desired, one question: the domain, type MX, class IN.
  ASSERT_GE(query->size(), 12u);
  // Bytes 4 and 5 are the question count, and bit 0x01 of byte 2 is recursion desired.
  EXPECT_EQ(query->substr(4, 2), std::string("\0\1", 2));
  EXPECT_EQ(static_cast<unsigned char>((*query)[2]) & 0x01, 0x01);
  EXPECT_NE(query->find(test::Name(domain) + std::string("\0\x0f\0\x01", 4)), std::string::npos);
  // The backup is listed first with preference 20; both exchanges point to offset 16, "zone.test"
  // in the question.
  m_peer.Reply(test::MxReply(test::QueryId(*query), domain,
                             {{20, test::Labels({"backup"}, test::SuffixOffset(domain, 1))},
                              {10, test::Labels({"mx"}, test::SuffixOffset(domain, 1))}}));
  EXPECT_EQ(result.get(), (Exchangers{Kind::Listed, {"mx.zone.test", "backup.zone.test"}}));
  // One query took one identifier.
  EXPECT_EQ(m_counter.load(), 2);
  EXPECT_EQ(LookupMX(Settings(300ms), "192.0.2.1"), "");
}

TEST_F(MxResolver, WhatTheAnswerSays) {
  struct Case {
    const char* name;
    std::vector<test::MxData> records;
    std::uint16_t flags;
    Exchangers expected;
  };
  const Case cases[] = {
      {"no MX records", {}, 0x8180, Exchangers::None()},
      {"no such domain", {}, 0x8183, Exchangers::None()},
      {"a server failure", {}, 0x8182, Exchangers::Unanswered()},
      {"a null MX", {{0, std::string(1, '\0')}}, 0x8180, Exchangers::NullMx()},
  };
  // Served also answers any retries a failed reply brings; no MX and NXDOMAIN both come out as
  // None, SERVFAIL as Unanswered.
  for (const Case& c : cases) EXPECT_EQ(Served("example.test", c.records, c.flags), c.expected) << c.name;
}

TEST_F(MxResolver, IgnoresOtherIdentifiersAndOtherSendersUntilTheReply) {
  auto result = FindLater("example.test");
  auto query = m_peer.Receive();
  ASSERT_TRUE(query);
  const std::uint16_t id = test::QueryId(*query);
  UdpPeer stranger;
  // First the right identifier from the wrong port, then the wrong identifier from the right port;
  // only the third reply, matching both, may be taken.
  m_peer.ReplyFrom(stranger, test::MxReply(id, "example.test", {{10, test::Name("evil.test")}}));
  m_peer.Reply(test::MxReply(static_cast<std::uint16_t>(id + 1), "example.test", {{10, test::Name("evil.test")}}));
  m_peer.Reply(test::MxReply(id, "example.test", {{10, test::Name("mx.example.test")}}));
  EXPECT_EQ(result.get(), Exchangers::Of({"mx.example.test"}));
}

TEST_F(MxResolver, ATruncatedReplyIsAskedAgainOverTcp) {
  TcpPeer tcp(m_peer.port());
  ASSERT_TRUE(tcp.bound());
  std::vector<test::MxData> many;
  std::vector<std::string> names;
  // Preferences 0 to 39 make the expected order mx0 to mx39.
  for (int i = 0; i < 40; ++i) {
    names.push_back("mx" + std::to_string(i) + ".example.test");
    many.push_back({static_cast<std::uint16_t>(i), test::Labels({"mx" + std::to_string(i)}, test::kQuestionOffset)});
  }
  auto result = FindLater("example.test");
  Answer("example.test", {}, 0x8380);  // TC: the records did not fit
  // The UDP answer above comes first; ServeOne then blocks until the resolver connects over TCP on
  // the same port.
  auto query = tcp.ServeOne([&](std::uint16_t id) { return test::MxReply(id, "example.test", many); });
  EXPECT_TRUE(query);
  EXPECT_EQ(result.get(), Exchangers::Of(names));
}

TEST_F(MxResolver, NoAcceptedReplyWithinTheWaitIsNoAnswer) {
  auto start = std::chrono::steady_clock::now();
  auto result = FindLater("example.test", 300ms);
  auto query = m_peer.Receive();
  ASSERT_TRUE(query);
  // Only a reply with the wrong identifier comes, so the lookup must run out its full 300 ms wait
  // and report no answer.
  m_peer.Reply(test::MxReply(static_cast<std::uint16_t>(test::QueryId(*query) + 1), "example.test",
                             {{10, test::Name("mx.example.test")}}));
  EXPECT_EQ(result.get(), Exchangers::Unanswered());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST_F(MxResolver, ALostQueryIsSentAgainWithinTheWait) {
  auto result = FindLater("example.test", 3000ms);
  auto first = m_peer.Receive();
  ASSERT_TRUE(first);  // lost: no reply
  auto again = m_peer.Receive();
  ASSERT_TRUE(again);
  // The resent query may carry a new identifier, so only the bytes after it must match.
  EXPECT_EQ(again->substr(2), first->substr(2));
  m_peer.Reply(test::MxReply(test::QueryId(*again), "example.test", {{10, test::Name("mx.example.test")}}));
  EXPECT_EQ(result.get(), Exchangers::Of({"mx.example.test"}));
}

TEST_F(MxResolver, DottedQuadsAndEmptyDomainsSendNothing) {
  EXPECT_EQ(FindExchangers(Settings(), "192.168.1.20"), Exchangers::None());
  EXPECT_EQ(FindExchangers(Settings(), ""), Exchangers::None());
  // Nothing reaches the peer within 100 ms, and no identifier was taken.
  EXPECT_FALSE(m_peer.Receive(100ms));
  EXPECT_EQ(m_counter.load(), 1);
}

TEST_F(MxResolver, ALongDomainIsReadLikeAnyOther) {
  std::string domain = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                       std::string(29, 'd') + ".test";
  // 226 characters; the exchange points to 12 + 3 × 64 + 30 = 234, the "test" label of the
  // question, giving "mx.test".
  ASSERT_EQ(domain.size(), 226u);
  auto result = FindLater(domain);
  Answer(domain, {{10, test::Labels({"mx"}, test::SuffixOffset(domain, 4))}});
  EXPECT_EQ(result.get(), Exchangers::Of({"mx.test"}));
}

TEST_F(MxResolver, TheSettingsFileIsReadForEveryQuery) {
  // unknown.test is not in the static resolver, so the lookup ends unanswered without sending a
  // query, leaving the counter at 1. Writing dns.test afterwards takes effect at the next lookup,
  // with no CR LF needed.
  WriteFile(DnsFile(), "unknown.test\nignored\n");
  EXPECT_EQ(FindExchangers(Settings(), "example.test"), Exchangers::Unanswered());
  EXPECT_EQ(m_counter.load(), 1);
  WriteFile(DnsFile(), "dns.test");
  auto result = FindLater("example.test");
  Answer("example.test", {{10, test::Labels({"mx"}, test::kQuestionOffset)}});
  EXPECT_EQ(result.get(), Exchangers::Of({"mx.example.test"}));
}

TEST_F(MxResolver, BroadcastAddressIsTakenWithoutANameLookup) {
  WriteFile(DnsFile(), "255.255.255.255\n");
  int before = m_resolver.Lookups();
  // The address is used as written, so the resolver's lookup count does not change; nothing
  // answers, giving NoAnswer.
  EXPECT_EQ(FindExchangers(Settings(300ms), "example.test").kind, Kind::NoAnswer);
  EXPECT_EQ(m_resolver.Lookups(), before);
}

TEST_F(MxResolver, AMissingSettingsFileIsCreatedWithTheDefaultServer) {
  fs::remove(DnsFile());
  WriteFile(temp() / "resolv.conf", "# local\nsearch test\nnameserver 127.0.0.1\nnameserver 10.0.0.1\n");
  auto result = FindLater("example.test");
  Answer("example.test", {{10, test::Labels({"mx"}, test::kQuestionOffset)}});
  EXPECT_EQ(result.get(), Exchangers::Of({"mx.example.test"}));
  EXPECT_EQ(ReadFile(DnsFile()), "127.0.0.1\r\n");
}

TEST_F(MxResolver, DefaultServerWithoutANameserverLineIsLocalhost) {
  // A resolv.conf that is missing or has no nameserver line gives "localhost"; so does an empty
  // settings file, and a missing one is then written as "localhost" with CR LF. A 300-character
  // line is cut to its first 259.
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
  // The block's UdpPeer closes its socket on leaving, so nothing listens on its port; the lookup
  // must end within 2000 ms though its wait is 3000 ms.
  MxLookupSettings settings = Settings(3000ms);
  {
    UdpPeer gone;
    settings.serverPort = gone.port();
  }
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(FindExchangers(settings, "example.test"), Exchangers::Unanswered());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
}

}  // namespace
}  // namespace zelko::mail
