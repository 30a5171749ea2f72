// DNS blocklists: the names asked for both families and what each answer
// code means; and the checks' DNS budget, which once spent asks nothing.
#include "mailserver/auth/dnsbl.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>

#include "platform/unique_fd.h"
#include "tests/unit/mailserver/auth/table_dns.h"

namespace zelko::mail {
namespace {

// Dereferences without a check, so it is only for literals known to parse.
IpAddress Ip(const char* text) { return *ParseIpAddress(text); }

TEST(Dnsbl, AnswerCodes) {
  const std::pair<const char*, DnsblAnswer> answers[] = {
      {"127.0.0.2", DnsblAnswer::Listed},          {"127.0.0.4", DnsblAnswer::Listed},
      {"127.0.0.254", DnsblAnswer::Listed},        {"127.0.0.1", DnsblAnswer::NotListed},
      {"127.0.0.255", DnsblAnswer::NotListed},     {"127.0.0.0", DnsblAnswer::NotListed},
      {"127.255.255.252", DnsblAnswer::ErrorCode}, {"127.255.255.254", DnsblAnswer::ErrorCode},
      {"127.255.255.0", DnsblAnswer::ErrorCode},   {"127.255.254.1", DnsblAnswer::NotListed},
      {"127.0.1.2", DnsblAnswer::NotListed},       {"10.0.0.2", DnsblAnswer::NotListed},
      {"::ffff:127.0.0.2", DnsblAnswer::Listed},   {"2001:db8::2", DnsblAnswer::NotListed},
  };
  for (auto [text, meaning] : answers) EXPECT_EQ(ClassifyDnsblAnswer(Ip(text)), meaning) << text;
}

TEST(Dnsbl, QueryNames) {
  // IPv4 octets go in reverse order, and IPv6 gives its 32 nibbles reversed, one label each. An
  // "IPv6:" literal holding a mapped address is asked as IPv4.
  EXPECT_EQ(DnsblQueryName(Ip("192.0.2.99"), "bl.example"), "99.2.0.192.bl.example");
  EXPECT_EQ(DnsblQueryName(Ip("2001:db8:1:2::cafe"), "bl.example"),
            "e.f.a.c.0.0.0.0.0.0.0.0.0.0.0.0.2.0.0.0.1.0.0.0.8.b.d.0.1.0.0.2.bl.example");
  EXPECT_EQ(DnsblQueryName(Ip("IPv6:::ffff:192.0.2.99"), "bl.example"), "99.2.0.192.bl.example");
  EXPECT_EQ(DnsblRefusal(Ip("192.0.2.99"), "bl.example"), "554 Client host [192.0.2.99] blocked using bl.example\r\n");
  EXPECT_EQ(DnsblRefusal(Ip("2001:db8::1"), "bl.example"),
            "554 Client host [2001:db8::1] blocked using bl.example\r\n");
}

TEST(Dnsbl, ZonesInOrder) {
  // Zones are asked in the order given, and the first listing decides. Error codes are gathered
  // without stopping the search. Zones that give no answer are recorded as failed, and the client
  // stays unlisted.
  struct Case {
    const char* name;
    std::map<std::string, std::vector<std::string>> a;
    std::set<std::string> silent;
    const char* listedBy;  // "" for none
    std::size_t errorCodes;
    std::size_t failed;
  };
  const Case cases[] = {
      {"not listed", {}, {}, "", 0, 0},
      {"listed by the second", {{"9.2.0.192.two.test", {"127.0.0.2"}}}, {}, "two.test", 0, 0},
      {"listed by both: the first names it",
       {{"9.2.0.192.one.test", {"127.0.0.10"}}, {"9.2.0.192.two.test", {"127.0.0.2"}}},
       {},
       "one.test",
       0,
       0},
      {"error code is no listing", {{"9.2.0.192.one.test", {"127.255.255.254"}}}, {}, "", 1, 0},
      {"error code, then a listing",
       {{"9.2.0.192.one.test", {"127.255.255.252"}}, {"9.2.0.192.two.test", {"127.0.0.3"}}},
       {},
       "two.test",
       1,
       0},
      {"an address outside the codes", {{"9.2.0.192.one.test", {"192.0.2.1"}}}, {}, "", 0, 0},
      {"no answer lets the client in", {}, {"9.2.0.192.one.test", "9.2.0.192.two.test"}, "", 0, 2},
  };
  for (const Case& c : cases) {
    test::TableDns dns;
    dns.a = c.a;
    dns.silent = c.silent;
    DnsblVerdict verdict = CheckDnsbl(dns, Ip("192.0.2.9"), {"one.test", "two.test"});
    EXPECT_EQ(verdict.listing ? verdict.listing->zone : "", c.listedBy) << c.name;
    EXPECT_EQ(verdict.errorCodes.size(), c.errorCodes) << c.name;
    EXPECT_EQ(verdict.failed.size(), c.failed) << c.name;
  }
}

}  // namespace
}  // namespace zelko::mail

namespace zelko::mail {
namespace {

// A spent budget answers at once, without a question on the wire: the
// client of a received message waits no longer than the budget allows.
TEST(BudgetedDns, ASpentBudgetAsksNothing) {
  // The server: a UDP socket of the test's that never answers.
  UniqueFd server(::socket(AF_INET, SOCK_DGRAM, 0));
  ASSERT_TRUE(server.valid());
  // The port is left at zero so bind picks a free one, which getsockname then reads back into
  // address.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(server.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
  // The query is aimed at that silent socket, so any question it sent would wait there unread.
  std::optional<RecordQuery> query =
      RecordQuery::Open(address.sin_addr.s_addr, ntohs(address.sin_port), QueryTiming{1, 1});
  ASSERT_TRUE(query);
  // A budget of zero is spent before the first question.
  BudgetedDns dns(std::move(*query), std::chrono::milliseconds(0));
  EXPECT_EQ(dns.Txt("example.test").status, AnswerStatus::NoAnswer);
  EXPECT_EQ(dns.Addresses("2.0.0.127.bl.test", false).status, AnswerStatus::NoAnswer);
  EXPECT_EQ(dns.Mx("example.test").status, AnswerStatus::NoAnswer);
  EXPECT_EQ(dns.Ptr(*ParseIpAddress("192.0.2.1")).status, AnswerStatus::NoAnswer);
  // And every blocklist lets the client in.
  EXPECT_FALSE(CheckDnsbl(dns, *ParseIpAddress("192.0.2.1"), {"bl.test"}).listing);
  // With MSG_DONTWAIT, recv returns -1 without waiting when nothing is queued on the socket.
  char byte = 0;
  EXPECT_EQ(::recv(server.get(), &byte, 1, MSG_DONTWAIT), -1) << "a question reached the server";
}

}  // namespace
}  // namespace zelko::mail
