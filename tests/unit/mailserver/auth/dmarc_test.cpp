// DMARC: records, organizational domains (libpsl), alignment, and the
// policy a failing message gets.
#include "mailserver/auth/dmarc.h"

#include <gtest/gtest.h>

#include "tests/unit/mailserver/auth/table_dns.h"

namespace zelko::mail {
namespace {

TEST(Dmarc, Records) {
  // The defaults are what a record without the tag gives: policy none, no sp, relaxed alignment
  // for both identifiers, and pct 100.
  struct Case {
    const char* text;
    bool valid;
    DmarcPolicy policy = DmarcPolicy::None;
    std::optional<DmarcPolicy> sp = std::nullopt;
    bool strictDkim = false, strictSpf = false;
    int percent = 100;
  };
  // An unknown p value reads as none, and an out-of-range pct keeps 100. v=DMARC1 must be the
  // first tag. Any other version or record type is no record, and a repeated tag invalidates the
  // whole record.
  const Case cases[] = {
      {"v=DMARC1; p=reject", true, DmarcPolicy::Reject},
      {"v=DMARC1;p=quarantine;sp=reject;adkim=s;aspf=s;pct=20", true, DmarcPolicy::Quarantine, DmarcPolicy::Reject,
       true, true, 20},
      {"v=DMARC1; p=none; rua=mailto:d@example.org", true, DmarcPolicy::None},
      {"v=DMARC1; p=bogus", true, DmarcPolicy::None},
      {"v=DMARC1", true, DmarcPolicy::None},
      {"v=DMARC1; p=reject; pct=500", true, DmarcPolicy::Reject},
      {"p=reject; v=DMARC1", false},
      {"v=DMARC2; p=reject", false},
      {"v=spf1 -all", false},
      {"v=DMARC1; p=reject; p=none", false},
  };
  for (const Case& c : cases) {
    std::optional<DmarcRecord> record = ParseDmarcRecord(c.text);
    ASSERT_EQ(record.has_value(), c.valid) << c.text;
    // A record rightly refused has no fields to compare.
    if (!record) continue;
    EXPECT_EQ(record->policy, c.policy) << c.text;
    EXPECT_EQ(record->subdomainPolicy, c.sp) << c.text;
    EXPECT_EQ(record->strictDkim, c.strictDkim) << c.text;
    EXPECT_EQ(record->strictSpf, c.strictSpf) << c.text;
    EXPECT_EQ(record->percent, c.percent) << c.text;
  }
}

TEST(Dmarc, OrganizationalDomainsAndAlignment) {
  // Names are lowercased and lose a trailing dot before reduction. mail.example.co.uk reduces to
  // example.co.uk and mail.bank.test to bank.test, while co.uk comes back as it is.
  const std::pair<const char*, const char*> domains[] = {
      {"example.com", "example.com"},
      {"mail.example.com", "example.com"},
      {"a.b.Example.COM.", "example.com"},
      {"mail.example.co.uk", "example.co.uk"},
      {"bank.test", "bank.test"},
      {"mail.bank.test", "bank.test"},
      {"co.uk", "co.uk"},
  };
  for (auto [domain, organization] : domains) EXPECT_EQ(OrganizationalDomain(domain), organization) << domain;

  struct Case {
    const char* identifier;
    const char* from;
    bool relaxed, strict;
  };
  // Relaxed alignment compares organizational domains, strict the whole names with case and a
  // trailing dot ignored. Two domains under co.uk do not align, and an empty identifier aligns
  // with nothing.
  const Case cases[] = {
      {"example.com", "example.com", true, true},
      {"mail.example.com", "example.com", true, false},
      {"example.com", "news.example.com", true, false},
      {"EXAMPLE.com", "example.com.", true, true},
      {"example.co.uk", "other.co.uk", false, false},
      {"evil.test", "bank.test", false, false},
      {"", "bank.test", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Aligned(c.identifier, c.from, false), c.relaxed) << c.identifier << " " << c.from;
    EXPECT_EQ(Aligned(c.identifier, c.from, true), c.strict) << c.identifier << " " << c.from;
  }
}

TEST(Dmarc, Policies) {
  struct Case {
    const char* name;
    const char* from;
    SpfVerdict spf;
    std::vector<DkimVerdict> dkim;
    const char* result;
    DmarcPolicy disposition = DmarcPolicy::None;
    // Passed to CheckDmarc alongside the record's pct. With pct=50, a roll of 49 keeps reject and
    // a roll of 50 lowers it to quarantine.
    int roll = 0;
  };
  const SpfVerdict spfPass{SpfResult::Pass, "bank.test", "ip4:192.0.2.1"};
  const SpfVerdict spfFail{SpfResult::Fail, "evil.test", "-all"};
  // Passes for a subdomain of bank.test, so it aligns only under relaxed SPF alignment.
  const SpfVerdict spfSubPass{SpfResult::Pass, "bounces.bank.test", "a"};
  const DkimVerdict dkimPass{DkimResult::Pass, "bank.test", "s", ""};
  const DkimVerdict dkimEvil{DkimResult::Pass, "evil.test", "s", ""};
  const DkimVerdict dkimTemporary{DkimResult::TempError, "bank.test", "s", ""};
  // A From domain without a record of its own falls back to its organizational domain's record,
  // taking sp when there is one and p otherwise. A subdomain's own record wins over its parent's
  // sp. No record, or two records, give none. A temporary error in the lookup, in SPF or in DKIM,
  // with nothing passing, gives temperror.
  const Case cases[] = {
      {"spf aligned", "bank.test", spfPass, {}, "pass"},
      {"dkim aligned", "bank.test", spfFail, {dkimPass}, "pass"},
      {"relaxed subdomain spf", "bank.test", spfSubPass, {}, "pass"},
      {"strict spf refuses a subdomain",
       "strict.test",
       {SpfResult::Pass, "bounces.strict.test", "a"},
       {},
       "fail",
       DmarcPolicy::Reject},
      {"passes of another domain", "bank.test", spfFail, {dkimEvil}, "fail", DmarcPolicy::Reject},
      {"nothing at all", "bank.test", {}, {}, "fail", DmarcPolicy::Reject},
      {"quarantine", "shop.test", spfFail, {}, "fail", DmarcPolicy::Quarantine},
      {"none", "news.test", spfFail, {}, "fail", DmarcPolicy::None},
      {"subdomain gets sp", "mail.shop.test", spfFail, {}, "fail", DmarcPolicy::Reject},
      {"subdomain without sp gets p", "www.bank.test", spfFail, {}, "fail", DmarcPolicy::Reject},
      {"subdomain with its own record", "own.shop.test", spfFail, {}, "fail", DmarcPolicy::None},
      {"pct picks the message", "half.test", spfFail, {}, "fail", DmarcPolicy::Reject, 49},
      {"pct spares the message", "half.test", spfFail, {}, "fail", DmarcPolicy::Quarantine, 50},
      {"no record", "plain.test", spfFail, {}, "none"},
      {"two records", "twice.test", spfFail, {}, "none"},
      {"lookup without answer", "silent.test", spfFail, {}, "temperror"},
      {"spf temperror", "bank.test", {SpfResult::TempError, "bank.test", ""}, {}, "temperror"},
      {"dkim temperror", "bank.test", spfFail, {dkimTemporary}, "temperror"},
      {"no From domain", "", spfFail, {}, "none"},
  };
  for (const Case& c : cases) {
    // The same records serve every case, built afresh each time so no case sees another's table.
    test::TableDns dns;
    dns.txt["_dmarc.bank.test"] = {"v=DMARC1; p=reject"};
    dns.txt["_dmarc.strict.test"] = {"v=DMARC1; p=reject; aspf=s"};
    dns.txt["_dmarc.shop.test"] = {"v=DMARC1; p=quarantine; sp=reject"};
    dns.txt["_dmarc.own.shop.test"] = {"v=DMARC1; p=none"};
    dns.txt["_dmarc.news.test"] = {"v=DMARC1; p=none"};
    dns.txt["_dmarc.half.test"] = {"v=DMARC1; p=reject; pct=50"};
    dns.txt["_dmarc.twice.test"] = {"v=DMARC1; p=reject", "v=DMARC1; p=none"};
    dns.silent = {"_dmarc.silent.test"};
    DmarcVerdict verdict = CheckDmarc(dns, c.from, c.spf, c.dkim, c.roll);
    EXPECT_STREQ(ToString(verdict.result), c.result) << c.name;
    EXPECT_STREQ(ToString(verdict.disposition), ToString(c.disposition)) << c.name;
  }
}

// The domain comes out of the angle address in lowercase, and a From without an @ gives none.
// Repeated domains are listed once, in the order they first appear, and the field name matches in
// any case.
TEST(Dmarc, FromDomain) {
  using Domains = std::vector<std::string>;
  EXPECT_EQ(FromDomainsOf(SplitMessage("From: \"Bank\" <CEO@Bank.Test>\r\n\r\n")), Domains{"bank.test"});
  EXPECT_EQ(FromDomainsOf(SplitMessage("Subject: x\r\nFrom: nobody\r\n\r\n")), Domains{});
  EXPECT_EQ(FromDomainsOf(SplitMessage("From: a@evil.test\r\nFrom: b@bank.test\r\nfrom: c@EVIL.test\r\n\r\n")),
            (Domains{"evil.test", "bank.test"}));
}

}  // namespace
}  // namespace zelko::mail
