// RecordQuery against dnsmasq on a port of its own (127.0.0.1), with a
// second dnsmasq on 127.0.0.53:53 standing for the system's resolver (the
// one /etc/resolv.conf names in the test harness) that answers every
// zelko.test name differently: no answer may come from it. Run in a network
// namespace of its own (run_in_own_namespace.sh), for port 53.
#include "mailserver/dns/record_query.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "platform/resolver.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/tcp.h"

namespace zelko::mail {
namespace {

using namespace std::chrono_literals;
using ::testing::UnorderedElementsAre;

// Parses dotted text into an in_addr s_addr value in network byte order, as inet_pton stores it.
// Bad text fails the expectation, and the zeroed address is returned.
std::uint32_t Ip(const char* text) {
  in_addr address{};
  EXPECT_EQ(::inet_pton(AF_INET, text, &address), 1) << text;
  return address.s_addr;
}

// Builds a dnsmasq command line: no configuration file, upstream servers or hosts file, kept in
// the foreground, bound only to the given address and port, and no pid file. The record options
// are appended after these.
std::vector<std::string> Dnsmasq(const std::string& address, int port, std::vector<std::string> records) {
  std::vector<std::string> argv = {"/usr/sbin/dnsmasq",
                                   "--conf-file=/dev/null",
                                   "--no-resolv",
                                   "--no-hosts",
                                   "--keep-in-foreground",
                                   "--bind-interfaces",
                                   "--listen-address=" + address,
                                   "--port=" + std::to_string(port),
                                   "--pid-file="};
  argv.insert(argv.end(), records.begin(), records.end());
  return argv;
}

// Returns once the server at address:port answers A of `ready`.
bool Answers(const char* address, int port, const std::string& ready) {
  // A fresh query is opened on each poll, because the server may not be listening yet. Only a
  // Found answer ends the wait; polling runs every 20 ms for up to 10 s.
  return test::WaitFor(
      [&] {
        std::optional<RecordQuery> query = RecordQuery::Open(Ip(address), static_cast<std::uint16_t>(port));
        return query && query->A(ready).status == AnswerStatus::Found;
      },
      10s);
}

class RecordQueryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_port = test::UnusedPort();
    s_ours = std::make_unique<test::ChildProcess>(
        Dnsmasq("127.0.0.1", s_port,
                {"--local=/test/", "--local=/in-addr.arpa/", "--mx-host=zelko.test,mail.zelko.test,10",
                 "--mx-host=zelko.test,backup.zelko.test,20", "--host-record=mail.zelko.test,192.0.2.25",
                 "--txt-record=zelko.test,v=spf1 ip4:192.0.2.0,/24 -all", "--txt-record=zelko.test,other",
                 "--txt-record=text.zelko.test,only text", "--ptr-record=9.2.0.192.in-addr.arpa,other.zelko.test"}));
    s_system = std::make_unique<test::ChildProcess>(Dnsmasq(
        "127.0.0.53", 53, {"--address=/zelko.test/192.0.2.53", "--txt-record=zelko.test,system", "--local=/test/"}));
  }
  // Resetting the pointers runs ChildProcess's destructor, which kills and reaps each dnsmasq that
  // still runs.
  static void TearDownTestSuite() {
    s_ours.reset();
    s_system.reset();
  }
  // Runs before each test, so the first test also waits out the servers' start.
  void SetUp() override {
    ASSERT_TRUE(Answers("127.0.0.1", s_port, "mail.zelko.test"));
    ASSERT_TRUE(Answers("127.0.0.53", 53, "mail.zelko.test"));
  }
  RecordQuery Ours() { return *RecordQuery::Open(Ip("127.0.0.1"), static_cast<std::uint16_t>(s_port)); }

  static inline int s_port = 0;
  static inline std::unique_ptr<test::ChildProcess> s_ours;
  static inline std::unique_ptr<test::ChildProcess> s_system;
};

TEST_F(RecordQueryTest, EachRecordTypeAndWhyNoneCame) {
  RecordQuery query = Ours();
  using Texts = DnsAnswer<std::string>;
  EXPECT_EQ(query.A("mail.zelko.test"), (DnsAnswer<std::uint32_t>{AnswerStatus::Found, {Ip("192.0.2.25")}}));
  // Upper case and a trailing dot still find the same record as the plain name.
  EXPECT_EQ(query.A("MAIL.zelko.test."), (DnsAnswer<std::uint32_t>{AnswerStatus::Found, {Ip("192.0.2.25")}}));
  // text.zelko.test exists with only a TXT record, so asking for A gives NoRecord, while a name
  // that does not exist gives NoSuchName.
  EXPECT_EQ(query.A("text.zelko.test").status, AnswerStatus::NoRecord);
  EXPECT_EQ(query.A("nothing.zelko.test").status, AnswerStatus::NoSuchName);
  EXPECT_EQ(query.A("example.org").status, AnswerStatus::NoAnswer);  // refused: not dnsmasq's
  // The empty name counts as a name that does not exist.
  EXPECT_EQ(query.A("").status, AnswerStatus::NoSuchName);

  // The SPF record's two strings make one text; two records stay two.
  DnsAnswer<std::string> txt = query.Txt("zelko.test");
  EXPECT_EQ(txt.status, AnswerStatus::Found);
  EXPECT_THAT(txt.records, UnorderedElementsAre("other", "v=spf1 ip4:192.0.2.0/24 -all"));
  EXPECT_EQ(query.Txt("mail.zelko.test").status, AnswerStatus::NoRecord);

  DnsAnswer<MxRecord> mx = query.Mx("zelko.test");
  EXPECT_EQ(mx.status, AnswerStatus::Found);
  // Both exchangers come back with their preferences; their order is not checked.
  EXPECT_THAT(mx.records, UnorderedElementsAre(MxRecord{10, "mail.zelko.test"}, MxRecord{20, "backup.zelko.test"}));
  EXPECT_EQ(query.Mx("mail.zelko.test").status, AnswerStatus::NoRecord);

  EXPECT_EQ(query.Ptr(Ip("192.0.2.25")), (Texts{AnswerStatus::Found, {"mail.zelko.test"}}));
  EXPECT_EQ(query.Ptr(Ip("192.0.2.9")), (Texts{AnswerStatus::Found, {"other.zelko.test"}}));
  EXPECT_EQ(query.Ptr(Ip("192.0.2.10")).status, AnswerStatus::NoSuchName);
}

TEST_F(RecordQueryTest, OnlyTheGivenServerIsAskedAndNamesAsGiven) {
  // With search domains, "mail" would be asked as mail.zelko.test.
  test::ScopedEnv search("LOCALDOMAIN", "zelko.test");
  EXPECT_NE(Ours().A("mail").status, AnswerStatus::Found);

  // A server that is gone is no answer, though /etc/resolv.conf's knows
  // the name.
  std::optional<RecordQuery> gone = RecordQuery::Open(Ip("127.0.0.1"), static_cast<std::uint16_t>(test::UnusedPort()));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->A("mail.zelko.test").status, AnswerStatus::NoAnswer);
  EXPECT_EQ(gone->Txt("zelko.test").status, AnswerStatus::NoAnswer);
}

TEST(DnsServerAddress, DottedQuadAsItIsAndNamesThroughTheResolverSeam) {
  StaticResolver table;
  table.Add("dns.zelko.test", HostEntry{"dns.zelko.test", {Ip("127.0.0.7")}});
  ScopedResolver scoped(table);
  EXPECT_EQ(DnsServerAddress("127.0.0.53"), Ip("127.0.0.53"));
  EXPECT_EQ(DnsServerAddress("dns.zelko.test"), Ip("127.0.0.7"));
  EXPECT_EQ(DnsServerAddress("nowhere.zelko.test"), std::nullopt);
  EXPECT_EQ(table.Lookups(), 2);
  EXPECT_EQ(ReverseName(Ip("192.0.2.25")), "25.2.0.192.in-addr.arpa");
}

}  // namespace
}  // namespace zelko::mail
