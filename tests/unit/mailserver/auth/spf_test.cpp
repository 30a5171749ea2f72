// The SPF evaluator: RFC 7208 Appendix A's zone and examples, the macro
// examples of its section 7.4, and the limits and errors of section 4.
#include "mailserver/auth/spf.h"

#include <gtest/gtest.h>

#include "tests/unit/mailserver/auth/table_dns.h"

namespace zelko::mail {
namespace {

// Dereferences the parsed optional without a check, so every text passed here must be a valid IPv4
// or IPv6 address.
IpAddress Ip(const char* text) { return *ParseIpAddress(text); }

// RFC 7208 A.1 (www.example.com's CNAME written as its addresses).
test::TableDns AppendixZone() {
  // A fresh table each call, so each evaluation starts with an empty `asked` list and only the TXT
  // record the caller adds.
  test::TableDns dns;
  dns.mx["example.com"] = {{10, "mail-a.example.com"}, {20, "mail-b.example.com"}};
  dns.a["example.com"] = {"192.0.2.10", "192.0.2.11"};
  dns.a["amy.example.com"] = {"192.0.2.65"};
  dns.a["bob.example.com"] = {"192.0.2.66"};
  dns.a["mail-a.example.com"] = {"192.0.2.129"};
  dns.a["mail-b.example.com"] = {"192.0.2.130"};
  dns.a["www.example.com"] = {"192.0.2.10", "192.0.2.11"};
  // example.org has an MX and its host an address, but example.org itself has no A entry, so
  // "a:example.org" matches no address.
  dns.a["mail-c.example.org"] = {"192.0.2.140"};
  dns.mx["example.org"] = {{10, "mail-c.example.org"}};
  // PTR entries are keyed by the address's text, the form TableDns::Ptr looks up.
  dns.ptr["192.0.2.10"] = {"example.com"};
  dns.ptr["192.0.2.11"] = {"example.com"};
  dns.ptr["192.0.2.65"] = {"amy.example.com"};
  dns.ptr["192.0.2.66"] = {"bob.example.com"};
  dns.ptr["192.0.2.129"] = {"mail-a.example.com"};
  dns.ptr["192.0.2.130"] = {"mail-b.example.com"};
  dns.ptr["192.0.2.140"] = {"mail-c.example.org"};
  dns.ptr["10.0.0.4"] = {"bob.example.com"};
  return dns;
}

// Every record is tried against every address; each ends in -all (or is +all), so any address not
// listed as passing must come out as fail.
TEST(Spf, AppendixExamples) {
  struct Case {
    const char* record;
    // Addresses of `addresses` that pass; all others must fail.
    std::vector<const char*> passing;  // of the addresses below
  };
  const char* const addresses[] = {"192.0.2.10",  "192.0.2.11",  "192.0.2.65",  "192.0.2.66",
                                   "192.0.2.128", "192.0.2.129", "192.0.2.130", "192.0.2.131",
                                   "192.0.2.140", "192.0.2.143", "192.0.2.144", "10.0.0.4"};
  const Case cases[] = {
      {"v=spf1 +all",
       {"192.0.2.10", "192.0.2.11", "192.0.2.65", "192.0.2.66", "192.0.2.128", "192.0.2.129", "192.0.2.130",
        "192.0.2.131", "192.0.2.140", "192.0.2.143", "192.0.2.144", "10.0.0.4"}},
      {"v=spf1 a -all", {"192.0.2.10", "192.0.2.11"}},
      {"v=spf1 a:example.org -all", {}},
      {"v=spf1 mx -all", {"192.0.2.129", "192.0.2.130"}},
      {"v=spf1 mx:example.org -all", {"192.0.2.140"}},
      {"v=spf1 mx mx:example.org -all", {"192.0.2.129", "192.0.2.130", "192.0.2.140"}},
      {"v=spf1 mx/30 mx:example.org/30 -all",
       {"192.0.2.128", "192.0.2.129", "192.0.2.130", "192.0.2.131", "192.0.2.140", "192.0.2.143"}},
      {"v=spf1 ptr -all", {"192.0.2.10", "192.0.2.11", "192.0.2.65", "192.0.2.66", "192.0.2.129", "192.0.2.130"}},
      {"v=spf1 ip4:192.0.2.128/28 -all",
       {"192.0.2.128", "192.0.2.129", "192.0.2.130", "192.0.2.131", "192.0.2.140", "192.0.2.143"}},
  };
  for (const Case& c : cases) {
    for (const char* address : addresses) {
      // Rebuilt for each address so neither questions nor a lookup count carry over between
      // evaluations.
      test::TableDns dns = AppendixZone();
      dns.txt["example.com"] = {c.record};
      // Compared as std::string, since comparing the const char* pointers would test identity, not
      // text.
      const bool passes = std::find_if(c.passing.begin(), c.passing.end(),
                                       [&](const char* p) { return std::string(p) == address; }) != c.passing.end();
      // Arguments after the client: the domain whose record is checked, the sender, then the HELO
      // name.
      SpfVerdict verdict = CheckHost(dns, Ip(address), "example.com", "joe@example.com", "mx.example.net");
      EXPECT_EQ(ToString(verdict.result), std::string(passes ? "pass" : "fail")) << c.record << " " << address;
    }
  }
}

// Section 7.4: sender strong-bad@email.example.com from 192.0.2.3 (or
// 2001:db8::cb01), as the names that exists: asks.
TEST(Spf, MacroExpansion) {
  // `macro` is put after "exists:", and `asked` is the name the expanded macro must make the
  // evaluator ask an A record for.
  struct Case {
    const char* macro;
    const char* client;
    const char* asked;
  };
  // Each case is checked only through the one A question its exists: term makes; the last needs
  // %{p} as "unknown", %% as a percent sign and %_ as a space.
  const Case cases[] = {
      {"%{s}", "192.0.2.3", "strong-bad@email.example.com"},
      {"%{o}", "192.0.2.3", "email.example.com"},
      {"%{d}", "192.0.2.3", "email.example.com"},
      {"%{d4}", "192.0.2.3", "email.example.com"},
      {"%{d3}", "192.0.2.3", "email.example.com"},
      {"%{d2}", "192.0.2.3", "example.com"},
      {"x.%{d1}", "192.0.2.3", "x.com"},
      {"%{dr}", "192.0.2.3", "com.example.email"},
      {"%{d2r}", "192.0.2.3", "example.email"},
      {"x.%{l}", "192.0.2.3", "x.strong-bad"},
      {"x.%{l-}", "192.0.2.3", "x.strong.bad"},
      {"x.%{lr}", "192.0.2.3", "x.strong-bad"},
      {"x.%{lr-}", "192.0.2.3", "x.bad.strong"},
      {"x.%{l1r-}", "192.0.2.3", "x.strong"},
      {"%{ir}.%{v}._spf.%{d2}", "192.0.2.3", "3.2.0.192.in-addr._spf.example.com"},
      {"%{lr-}.lp._spf.%{d2}", "192.0.2.3", "bad.strong.lp._spf.example.com"},
      {"%{lr-}.lp.%{ir}.%{v}._spf.%{d2}", "192.0.2.3", "bad.strong.lp.3.2.0.192.in-addr._spf.example.com"},
      {"%{ir}.%{v}.%{l1r-}.lp._spf.%{d2}", "192.0.2.3", "3.2.0.192.in-addr.strong.lp._spf.example.com"},
      {"%{d2}.trusted-domains.example.net", "192.0.2.3", "example.com.trusted-domains.example.net"},
      {"%{ir}.%{v}._spf.%{d2}", "2001:db8::cb01",
       "1.0.b.c.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6._spf.example.com"},
      {"%{h}.%{p}.%%x%_", "192.0.2.3", "helo.example.net.unknown.%x "},
  };
  for (const Case& c : cases) {
    test::TableDns dns;
    // The record sits at the sender's domain, so %{d} and %{o} both give email.example.com.
    dns.txt["email.example.com"] = {std::string("v=spf1 exists:") + c.macro + " -all"};
    // The verdict is not used; only the questions recorded by the table matter here.
    CheckHost(dns, Ip(c.client), "email.example.com", "strong-bad@email.example.com", "helo.example.net");
    // Exactly two questions: the TXT of the domain, then the A of the expanded name; so %{p} must
    // expand without any PTR question.
    ASSERT_EQ(dns.asked.size(), 2u) << c.macro;
    EXPECT_EQ(dns.asked[1], std::string("A ") + c.asked) << c.macro;
  }
}

TEST(Spf, ResultsLimitsAndErrors) {
  // Each case gets its own TXT table; the evaluated domain is always example.net.
  struct Case {
    const char* name;
    std::map<std::string, std::vector<std::string>> txt;
    const char* client;
    const char* result;
    // An empty `term` means the matched term is not checked.
    const char* term = "";
    // Names in `silent` get an answer with no status set, which the evaluator must read as a
    // temporary error.
    std::set<std::string> silent = {};
  };
  // Void lookups: n1, n2 and n3 are in no table, so each answers NoSuchName; two still give fail,
  // the third makes permerror.
  const Case cases[] = {
      {"no record", {{"example.net", {"something else"}}}, "192.0.2.1", "none"},
      {"no such domain", {}, "192.0.2.1", "none"},
      {"no answer", {{"example.net", {"v=spf1 -all"}}}, "192.0.2.1", "temperror", "", {"example.net"}},
      {"two records", {{"example.net", {"v=spf1 -all", "v=spf1 +all"}}}, "192.0.2.1", "permerror"},
      {"unknown mechanism", {{"example.net", {"v=spf1 foo -all"}}}, "192.0.2.1", "permerror"},
      {"a syntax error after the match still counts",
       {{"example.net", {"v=spf1 +all ip4:1.2.3"}}},
       "192.0.2.1",
       "permerror"},
      {"unknown modifier ignored", {{"example.net", {"v=spf1 foo=bar ~all"}}}, "192.0.2.1", "softfail", "~all"},
      {"two redirects", {{"example.net", {"v=spf1 redirect=a.net redirect=b.net"}}}, "192.0.2.1", "permerror"},
      {"neutral without all", {{"example.net", {"v=spf1 ip4:198.51.100.1"}}}, "192.0.2.1", "neutral"},
      {"question mark", {{"example.net", {"v=spf1 ?ip4:192.0.2.0/24 -all"}}}, "192.0.2.1", "neutral"},
      {"capitals", {{"example.net", {"V=SPF1 IP4:192.0.2.1 -ALL"}}}, "192.0.2.1", "pass", "IP4:192.0.2.1"},
      {"v=spf10 is no record", {{"example.net", {"v=spf10 +all"}}}, "192.0.2.1", "none"},
      {"ip6",
       {{"example.net", {"v=spf1 ip4:192.0.2.1 ip6:2001:db8::/32 -all"}}},
       "2001:db8::7",
       "pass",
       "ip6:2001:db8::/32"},
      {"ip4 never matches an IPv6 client",
       {{"example.net", {"v=spf1 ip4:0.0.0.0/0 -all"}}},
       "2001:db8::7",
       "fail",
       "-all"},
      {"a with an IPv6 prefix", {{"example.net", {"v=spf1 a:v6.example.net//64 -all"}}}, "2001:db8:1:1::99", "pass"},
      {"include passes",
       {{"example.net", {"v=spf1 include:_spf.example.org -all"}},
        {"_spf.example.org", {"v=spf1 ip4:192.0.2.0/24 -all"}}},
       "192.0.2.1",
       "pass",
       "include:_spf.example.org"},
      {"include fails on: next term",
       {{"example.net", {"v=spf1 include:_spf.example.org ~all"}}, {"_spf.example.org", {"v=spf1 -all"}}},
       "192.0.2.1",
       "softfail",
       "~all"},
      {"include of no record", {{"example.net", {"v=spf1 include:none.example.org -all"}}}, "192.0.2.1", "permerror"},
      {"include without answer",
       {{"example.net", {"v=spf1 include:_spf.example.org -all"}}},
       "192.0.2.1",
       "temperror",
       "include:_spf.example.org",
       {"_spf.example.org"}},
      {"redirect",
       {{"example.net", {"v=spf1 redirect=_spf.example.org"}}, {"_spf.example.org", {"v=spf1 -all"}}},
       "192.0.2.1",
       "fail",
       "redirect=_spf.example.org"},
      {"redirect to no record", {{"example.net", {"v=spf1 redirect=none.example.org"}}}, "192.0.2.1", "permerror"},
      {"redirect after all is not taken",
       {{"example.net", {"v=spf1 -all redirect=x.example.org"}}},
       "192.0.2.1",
       "fail"},
      {"three void lookups",
       {{"example.net", {"v=spf1 a:n1.example.net a:n2.example.net a:n3.example.net -all"}}},
       "192.0.2.1",
       "permerror"},
      {"two void lookups", {{"example.net", {"v=spf1 a:n1.example.net a:n2.example.net -all"}}}, "192.0.2.1", "fail"},
      {"exists", {{"example.net", {"v=spf1 exists:%{i}.ok.example.net -all"}}}, "192.0.2.1", "pass"},
      {"macro letter of exp= only",
       {{"example.net", {"v=spf1 exists:%{c}.example.net -all"}}},
       "192.0.2.1",
       "permerror"},
      {"bad cidr", {{"example.net", {"v=spf1 ip4:192.0.2.0/33 -all"}}}, "192.0.2.1", "permerror"},
  };
  for (const Case& c : cases) {
    test::TableDns dns;
    dns.txt = c.txt;
    dns.silent = c.silent;
    // Answers that only the "a with an IPv6 prefix" and "exists" cases use; v6.example.net shares
    // the /64 of the client 2001:db8:1:1::99.
    dns.a["v6.example.net"] = {"2001:db8:1:1::1"};
    dns.a["192.0.2.1.ok.example.net"] = {"127.0.0.2"};
    SpfVerdict verdict = CheckHost(dns, Ip(c.client), "example.net", "a@example.net", "helo.example.net");
    EXPECT_STREQ(ToString(verdict.result), c.result) << c.name;
    // `term` is a non-empty string only when the case names a term.
    if (*c.term) {
      EXPECT_EQ(verdict.term, c.term) << c.name;
    }
  }
}

// Ten terms that ask DNS, and no more: the eleventh is a permerror, as is a
// loop of includes.
TEST(Spf, LookupLimit) {
  // Each include costs one DNS-asking term and the ip4 term costs none; with 9 or 10 includes the
  // ip4 term is reached and passes, with 11 the limit is passed first.
  for (int includes : {9, 10, 11}) {
    test::TableDns dns;
    std::string record = "v=spf1";
    for (int i = 0; i < includes; ++i) {
      record += " include:i" + std::to_string(i) + ".example.net";
      // Every included record is -all, so no include matches and evaluation moves on to the next
      // term.
      dns.txt["i" + std::to_string(i) + ".example.net"] = {"v=spf1 -all"};
    }
    dns.txt["example.net"] = {record + " ip4:192.0.2.1"};
    SpfVerdict verdict = CheckHost(dns, Ip("192.0.2.1"), "example.net", "a@example.net", "h.example.net");
    EXPECT_STREQ(ToString(verdict.result), includes <= 10 ? "pass" : "permerror") << includes;
  }
  // A record that includes itself; only the lookup limit can end it.
  test::TableDns loop;
  loop.txt["example.net"] = {"v=spf1 include:example.net -all"};
  EXPECT_EQ(CheckHost(loop, Ip("192.0.2.1"), "example.net", "a@example.net", "h").result, SpfResult::PermError);
  // The loop must stop after about ten includes, not run until some deeper limit.
  EXPECT_LE(loop.asked.size(), 12u);

  // One mx term whose domain lists eleven MX hosts must also give permerror.
  test::TableDns manyMx;
  for (int i = 0; i < 11; ++i) manyMx.mx["example.net"].push_back({10, "mx" + std::to_string(i) + ".example.net"});
  manyMx.txt["example.net"] = {"v=spf1 mx -all"};
  EXPECT_EQ(CheckHost(manyMx, Ip("192.0.2.1"), "example.net", "a@example.net", "h").result, SpfResult::PermError);
}

// CheckSpf picks the domain itself: the sender's, lower-cased; with an empty sender the HELO name;
// with neither, or a bracketed address literal as the sender's domain, no check (None).
TEST(Spf, TheMessagesDomain) {
  test::TableDns dns;
  dns.txt["example.net"] = {"v=spf1 ip4:192.0.2.1 -all"};
  dns.txt["helo.example.net"] = {"v=spf1 -all"};
  SpfVerdict sender = CheckSpf(dns, Ip("192.0.2.1"), "joe@Example.NET", "helo.example.net");
  EXPECT_EQ(sender.result, SpfResult::Pass);
  EXPECT_EQ(sender.domain, "example.net");
  // An empty sender (a bounce) is checked against the HELO name's record, here -all.
  SpfVerdict bounce = CheckSpf(dns, Ip("192.0.2.1"), "", "helo.example.net");
  EXPECT_EQ(bounce.result, SpfResult::Fail);
  EXPECT_EQ(bounce.domain, "helo.example.net");
  EXPECT_EQ(CheckSpf(dns, Ip("192.0.2.1"), "", "").result, SpfResult::None);
  EXPECT_EQ(CheckSpf(dns, Ip("192.0.2.1"), "a@[192.0.2.1]", "h").result, SpfResult::None);
}

}  // namespace
}  // namespace zelko::mail
