// The MX answer as the query layer reads it from reply bytes (names with
// compression pointers, error codes, cut replies), and the order in which
// the exchangers are tried.
#include <gtest/gtest.h>

#include <set>

#include "mailserver/dns/mx_resolver.h"
#include "mailserver/dns/record_query.h"
#include "tests/unit/mailserver/dns/dns_bytes.h"

namespace zelko::mail {
namespace {

using test::Labels;
using test::MxReply;
using test::Name;
using test::SuffixOffset;

DnsAnswer<MxRecord> Read(const std::string& reply) {
  return ReadMxAnswer({reinterpret_cast<const unsigned char*>(reply.data()), reply.size()});
}

// Each reply is built with the dns_bytes helpers and compared with the whole expected answer,
// status and records together.
TEST(ReadMxAnswer, ReadsNamesAsTheServersWriteThem) {
  struct Case {
    const char* name;
    std::string reply;
    DnsAnswer<MxRecord> expected;
  };
  const std::string sub = "sub.zone.test";
  // The second exchange points into the first one's bytes: the answer
  // section starts after the question (12 + name + 4), each record's data
  // after 12 bytes of owner, type, class, TTL and length, then 2 of preference.
  const std::uint16_t firstExchange = static_cast<std::uint16_t>(12 + Name(sub).size() + 4 + 12 + 2);
  // SuffixOffset(sub, 1) is 12 + 1 + 3 = 16, where "zone.test" starts in the question. The
  // exchange at 45 pointing to 45 loops; 0x3FFF lies past the end; a cut at 40 falls inside the
  // first record's fixed fields; the lone header claims five answers it does not hold.
  const Case cases[] = {
      {"an exchanger in the parent domain: a label and a pointer into the question",
       MxReply(1, sub, {{10, Labels({"mx"}, SuffixOffset(sub, 1))}}),
       {AnswerStatus::Found, {{10, "mx.zone.test"}}}},
      {"an exchanger under the queried name",
       MxReply(1, sub, {{10, Labels({"mx"}, test::kQuestionOffset)}}),
       {AnswerStatus::Found, {{10, "mx.sub.zone.test"}}}},
      {"a name written in full",
       MxReply(1, sub, {{5, Name("mail.other.test")}}),
       {AnswerStatus::Found, {{5, "mail.other.test"}}}},
      {"a pointer into an earlier answer",
       MxReply(1, sub, {{20, Labels({"b"}, SuffixOffset(sub, 1))}, {10, Labels({"a"}, firstExchange)}}),
       {AnswerStatus::Found, {{20, "b.zone.test"}, {10, "a.b.zone.test"}}}},
      {"a null MX: the root, as dn_expand writes it",
       MxReply(1, sub, {{0, std::string(1, '\0')}}),
       {AnswerStatus::Found, {{0, ""}}}},
      {"a pointer to itself is left out",
       MxReply(1, sub, {{10, Labels({"x"}, firstExchange)}, {20, Name("ok.test")}}),
       {AnswerStatus::Found, {{20, "ok.test"}}}},
      {"a pointer beyond the message is left out",
       MxReply(1, sub, {{10, Labels({"x"}, 0x3FFF)}}),
       {AnswerStatus::NoRecord, {}}},
      {"no answer records: the name exists without MX", MxReply(1, sub, {}), {AnswerStatus::NoRecord, {}}},
      {"NXDOMAIN", MxReply(1, sub, {}, 0x8183), {AnswerStatus::NoSuchName, {}}},
      {"SERVFAIL", MxReply(1, sub, {}, 0x8182), {AnswerStatus::NoAnswer, {}}},
      {"a reply cut inside its answer",
       MxReply(1, sub, {{10, Name("mx.zone.test")}}).substr(0, 40),
       {AnswerStatus::NoAnswer, {}}},
      {"a header alone with counts that lie",
       std::string("\0\1\x81\x80\0\1\0\5\0\0\0\0", 12),
       {AnswerStatus::NoAnswer, {}}},
      {"nothing", "", {AnswerStatus::NoAnswer, {}}},
  };
  for (const Case& c : cases) EXPECT_EQ(Read(c.reply), c.expected) << c.name;
}

// The reply bytes carry the pointer the case says (no name written out).
TEST(ReadMxAnswer, TheParentDomainCaseHoldsAPointer) {
  std::string reply = MxReply(1, "sub.zone.test", {{10, Labels({"mx"}, SuffixOffset("sub.zone.test", 1))}});
  // The offset 16 is 0x10, so the pointer's bytes are C0 10, right after the label "\x02mx".
  EXPECT_NE(reply.find(std::string("\x02mx\xC0\x10", 5)), std::string::npos);
  EXPECT_EQ(reply.find("mx.zone"), std::string::npos);
}

// The table expects lower preferences first and ties ordered by tieBreak one run at a time: with
// `first`, the 10s a, b become b, a and the 30s z, y become y, z. The root and a 200-character
// name are dropped.
TEST(OrderExchangers, ByPreferenceWithTiesFromTheSeam) {
  struct Case {
    const char* name;
    std::vector<MxRecord> records;
    std::size_t (*tieBreak)(std::size_t);
    std::vector<std::string> expected;
  };
  auto keep = [](std::size_t bound) { return bound - 1; };  // swaps each with itself
  auto first = [](std::size_t) { return std::size_t{0}; };
  const Case cases[] = {
      {"the backup listed first goes last", {{20, "backup"}, {10, "primary"}}, keep, {"primary", "backup"}},
      {"equal preferences as the seam orders them", {{10, "a"}, {10, "b"}, {5, "c"}}, keep, {"c", "a", "b"}},
      {"equal preferences shuffled", {{10, "a"}, {10, "b"}, {10, "c"}}, first, {"b", "c", "a"}},
      {"runs shuffled each on its own", {{30, "z"}, {10, "a"}, {10, "b"}, {30, "y"}}, first, {"b", "a", "y", "z"}},
      {"the root and names too long are left out", {{0, "."}, {10, "mx"}, {5, std::string(200, 'l')}}, keep, {"mx"}},
      {"nothing", {}, keep, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(OrderExchangers(c.records, c.tieBreak), c.expected) << c.name;
}

TEST(OrderExchangers, WithoutASeamEqualPreferencesComeInEitherOrder) {
  std::set<std::vector<std::string>> seen;
  // Stops once both orders of the tied pair have been seen, after at most 200 lookups; c, at 20,
  // comes last in each.
  for (int i = 0; i < 200 && seen.size() < 2; ++i) seen.insert(OrderExchangers({{10, "a"}, {10, "b"}, {20, "c"}}));
  EXPECT_EQ(seen, (std::set<std::vector<std::string>>{{"a", "b", "c"}, {"b", "a", "c"}}));
}

// A name without MX and a name that does not exist both mean delivering to the domain itself
// (Implicit); a null MX counts only when it stands alone, and a list of only unusable names reads
// as no answer.
TEST(ReadExchangers, WhatAnAnswerSays) {
  using Kind = Exchangers::Kind;
  struct Case {
    const char* name;
    DnsAnswer<MxRecord> answer;
    Exchangers expected;
  };
  const Case cases[] = {
      {"listed", {AnswerStatus::Found, {{20, "b"}, {10, "a"}}}, {Kind::Listed, {"a", "b"}}},
      {"no MX: the domain itself", {AnswerStatus::NoRecord, {}}, {Kind::Implicit, {}}},
      {"no such domain", {AnswerStatus::NoSuchName, {}}, {Kind::Implicit, {}}},
      {"no answer", {AnswerStatus::NoAnswer, {}}, {Kind::NoAnswer, {}}},
      {"a null MX", {AnswerStatus::Found, {{0, "."}}}, {Kind::Null, {}}},
      {"a null MX as an empty name", {AnswerStatus::Found, {{0, ""}}}, {Kind::Null, {}}},
      {"a null MX beside real exchangers is left out",
       {AnswerStatus::Found, {{0, "."}, {10, "mx"}}},
       {Kind::Listed, {"mx"}}},
      {"only names too long to use", {AnswerStatus::Found, {{10, std::string(200, 'l')}}}, {Kind::NoAnswer, {}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadExchangers(c.answer, [](std::size_t bound) { return bound - 1; }), c.expected) << c.name;
  }
}

// The table fixes the accepted form: four dot-separated fields of digits, each possibly empty,
// with a value up to 255; leading zeros pass while a field has at most 13 characters, and a sign,
// a letter or a leading blank fails.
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

}  // namespace
}  // namespace zelko::mail
