// The query byte for byte and the reply reader's rules, on bytes built here.
#include "mailserver/dns/mx_message.h"

#include <gtest/gtest.h>

#include <set>

#include "tests/unit/mailserver/dns/dns_bytes.h"

namespace zelko::mail {
namespace {

using test::Labels;
using test::MxReply;

TEST(IsDottedQuad, Table) {
  struct Case {
    const char* text;
    bool quad;
  } cases[] = {{"192.168.1.20", true},
               {"0.0.0.0", true},
               {"255.255.255.255", true},
               {"...", true},
               {"1..2.3", true},
               {"001.002.003.004", true},
               {"256.1.1.1", false},
               {"1.2.3", false},
               {"1.2.3.4.5", false},
               {"1.2.3.a", false},
               {" 1.2.3.4", false},
               {"", false},
               {"0000001.2.3.4", true},
               {"00000001.2.3.4", true},
               {"0000000000001.2.3.4", true},
               {"00000000000001.2.3.4", false},
               {"-1.2.3.4", false},
               {"example.test", false},
               {"99999999999.1.1.1", false}};
  for (const auto& c : cases) EXPECT_EQ(IsDottedQuad(c.text), c.quad) << c.text;
}

// One trailing dot is dropped, an empty label inside the name writes a zero byte in its place,
// letters keep their case, and a 70-character label is written as it is with length byte 0x46.
TEST(EncodeQName, Table) {
  struct Case {
    std::string domain;
    std::string name;
  } cases[] = {{"ab.cd", std::string("\2ab\2cd\0", 7)},
               {"ab.cd.", std::string("\2ab\2cd\0", 7)},
               {"ab..cd", std::string("\2ab\0\2cd\0", 8)},
               {"ab..", std::string("\2ab\0", 4)},
               {"", std::string("\0", 1)},
               {".", std::string("\0", 1)},
               {"Mx.Example", std::string("\2Mx\7Example\0", 12)},
               {std::string(70, 'x'), "\x46" + std::string(70, 'x') + std::string("\0", 1)}};
  for (const auto& c : cases) EXPECT_EQ(EncodeQName(c.domain), c.name) << c.domain;
}

TEST(BuildMxQuery, IsTheStandardQueryByteForByte) {
  // Twelve header bytes: identifier 0x1234, flags 0x0100 (recursion desired), one question and no
  // other records; then the 14-byte name, type 15 (MX) and class 1 (IN).
  std::string expected(
      "\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
      "\x07"
      "example\x04test\x00\x00\x0f\x00\x01",
      12 + 14 + 4);
  std::string query = BuildMxQuery(0x1234, "example.test");
  EXPECT_EQ(query, expected);
  // The header's 12 bytes, the name plus its first length byte and closing zero, then 4 of type
  // and class: 12 + 14 + 4 = 30 for the 12-character domain.
  EXPECT_EQ(query.size(), std::string("example.test").size() + 18);
  EXPECT_EQ(MessageId(query), 0x1234);
  EXPECT_EQ(MessageId("\x01"), std::nullopt);
}

struct ReplyCase {
  const char* name;
  std::string domain;
  std::string reply;
  std::optional<std::string> n;  // nothing: not read at all
  int k = 0;
};

class ReadMxReplyTable : public ::testing::TestWithParam<ReplyCase> {};

// The exchange is read at 12 + qname + 4 + 12 + 2: for "example.test", whose qname is 14 bytes,
// that is byte 44, whatever the counts or preferences say.
TEST_P(ReadMxReplyTable, ReadsTheFirstExchangeAtTheFixedOffset) {
  const ReplyCase& c = GetParam();
  auto exchange = ReadMxReply(c.reply, EncodeQName(c.domain).size());
  ASSERT_EQ(exchange.has_value(), c.n.has_value());
  if (!exchange) return;
  EXPECT_EQ(exchange->name, *c.n);
  EXPECT_EQ(exchange->dots, c.k);
}

const std::string kDomain = "example.test";
// kLong226 has 63 + 1 + 63 + 1 + 63 + 1 + 34 = 226 characters and a 228-byte qname, which puts the
// exchange at 12 + 228 + 18 = 258; kLong225's falls one byte earlier; kLong200 ends after eight
// 'd's, so its qname is 202 bytes.
const std::string kLong226 =
    std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(34, 'd');
const std::string kLong225 = kLong226.substr(1);
const std::string kLong200 = kLong226.substr(0, 200);

// Labels are joined with dots, a pointer ends the name unfollowed and leaves a trailing dot, and
// dots counts the dots written. The cut at 50 keeps "mx", the length byte 7 and the "ex" at bytes
// 48 and 49.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadMxReplyTable,
    ::testing::Values(
        ReplyCase{"label_then_pointer", kDomain, MxReply(1, kDomain, {Labels({"mx"}, 12)}), "mx.", 1},
        ReplyCase{"two_labels_then_pointer", "a.example.test",
                  MxReply(1, "a.example.test", {Labels({"mx", "sub"}, 14)}), "mx.sub.", 2},
        ReplyCase{"full_name", kDomain, MxReply(1, kDomain, {Labels({"mx", "example", "test"})}), "mx.example.test", 2},
        ReplyCase{"pointer_only", kDomain, MxReply(1, kDomain, {Labels({}, 12)}), "", 0},
        ReplyCase{"nxdomain_without_records", kDomain, MxReply(1, kDomain, {}, 0x8183), "", 0},
        ReplyCase{"empty_reply", kDomain, "", "", 0},
        ReplyCase{"first_of_two_whatever_the_preference", kDomain,
                  MxReply(1, kDomain, {Labels({"backup"}, 12), Labels({"primary"}, 12)}), "backup.", 1},
        ReplyCase{"reply_cut_inside_the_name", kDomain,
                  MxReply(1, kDomain, {Labels({"mx", "example", "test"})}).substr(0, 50), "mx.ex", 1},
        ReplyCase{"domain_of_226_not_read", kLong226, MxReply(1, kLong226, {Labels({"mx"}, 12)}), std::nullopt},
        // The field starts at 257: its length byte is read, its label no more.
        ReplyCase{"domain_of_225_read", kLong225, MxReply(1, kLong225, {Labels({"mx"}, 12)}), "", 0},
        // The field starts at 232: 25 bytes of the label lie before 258.
        ReplyCase{"decoding_stops_at_258", kLong200, MxReply(1, kLong200, {Labels({std::string(40, 'z')})}),
                  std::string(25, 'z'), 0}),
    [](const auto& info) { return std::string(info.param.name); });

// "mx." takes the domain whether or not that resolves; "mx.sub." takes the domain's parent only if
// that resolves, but takes a dotless domain as it is; without a dot the domain is appended
// directly. Past 199 characters nothing is chosen: 141 + 58 = 199 passes, 151 + 60 = 211 does not.
TEST(ChooseExchanger, GuessesTheMissingSuffix) {
  struct Case {
    const char* name;
    ExchangeName exchange;
    std::string domain;
    std::set<std::string> known;
    std::optional<std::string> host;
  } cases[] = {
      {"n_resolves", {"mx.example.test", 2}, "example.test", {"mx.example.test"}, "mx.example.test"},
      {"empty_n", {"", 0}, "example.test", {""}, ""},
      {"c2_resolves", {"mx.", 1}, "example.test", {"mx.example.test"}, "mx.example.test"},
      {"c3_resolves", {"mx.sub.", 2}, "a.example.test", {"mx.sub.example.test"}, "mx.sub.example.test"},
      {"c3_fails", {"mx.sub.", 2}, "a.example.test", {}, std::nullopt},
      {"k_two_without_dot_in_domain", {"mx.sub.", 2}, "localdomain", {}, "mx.sub.localdomain"},
      {"k_one_unresolved_c2", {"mx.", 1}, "example.test", {}, "mx.example.test"},
      {"k_zero_unresolved_c2", {"mx", 0}, "example.test", {}, "mxexample.test"},
      {"longer_than_199", {std::string(150, 'm') + ".", 1}, std::string(60, 'd'), {}, std::nullopt},
      {"exactly_199",
       {std::string(140, 'm') + ".", 1},
       std::string(58, 'd'),
       {},
       std::string(140, 'm') + "." + std::string(58, 'd')},
  };
  for (const auto& c : cases) {
    // A name resolves only when the case lists it in known.
    auto resolves = [&](const std::string& name) { return c.known.count(name) > 0; };
    EXPECT_EQ(ChooseExchanger(c.exchange, c.domain, resolves), c.host) << c.name;
  }
}

}  // namespace
}  // namespace zelko::mail
