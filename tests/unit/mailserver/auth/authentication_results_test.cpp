// The Authentication-Results field, the log's form of the verdicts, forged
// fields taken out of a received file, and the whole check of a message.
#include "mailserver/auth/authentication_results.h"

#include <gtest/gtest.h>

#include "mailserver/auth/inbound_checks.h"
#include "tests/unit/mailserver/auth/table_dns.h"

namespace zelko::mail {
namespace {

// The field lists spf, dkim and dmarc in that order after the host and a semicolon. Each entry
// carries its properties (smtp.mailfrom, header.d and header.s, header.from) when the verdict
// names them. The log value keeps only the three result words.
TEST(AuthenticationResults, FieldAndLogValue) {
  AuthVerdicts verdicts;
  verdicts.spf = {SpfResult::Pass, "sender.test", "a"};
  verdicts.dkim = {DkimResult::Pass, "sender.test", "sel", ""};
  verdicts.dmarc = {DmarcResult::Pass, "sender.test", DmarcPolicy::None};
  EXPECT_EQ(AuthenticationResultsField("mail.zelko.test", verdicts),
            "Authentication-Results: mail.zelko.test; spf=pass smtp.mailfrom=sender.test; dkim=pass "
            "header.d=sender.test header.s=sel; dmarc=pass header.from=sender.test\r\n");
  EXPECT_EQ(AuthLogValue(verdicts), "spf:pass,dkim:pass,dmarc:pass");

  AuthVerdicts odd;
  // The semicolon in "x;y.test" would end the entry, so the value is quoted. The None verdicts of
  // DKIM and DMARC get their result word alone.
  odd.spf = {SpfResult::SoftFail, "x;y.test", ""};
  odd.dkim = {DkimResult::None, "", "", ""};
  odd.dmarc = {DmarcResult::None, "", DmarcPolicy::None};
  EXPECT_EQ(AuthenticationResultsField("mail.zelko.test", odd),
            "Authentication-Results: mail.zelko.test; spf=softfail smtp.mailfrom=\"x;y.test\"; dkim=none; "
            "dmarc=none\r\n");
  // The CR LF inside the domain is dropped, so "X-Evil: 1" stays inside the quoted header.d value
  // instead of starting a field of its own. The quote in the selector is escaped with a backslash.
  odd.dkim = {DkimResult::Fail, "a\r\nX-Evil: 1", "s\"", ""};
  EXPECT_EQ(AuthenticationResultsField("h", odd),
            "Authentication-Results: h; spf=softfail smtp.mailfrom=\"x;y.test\"; dkim=fail "
            "header.d=\"aX-Evil: 1\" header.s=\"s\\\"\"; dmarc=none\r\n");
  EXPECT_EQ(AuthLogValue(odd), "spf:softfail,dkim:fail,dmarc:none");
}

TEST(AuthenticationResults, ForgeriesOfThisHost) {
  // A claim of this host counts whatever the case of the field name, and also with no space after
  // the colon, a trailing dot, a comment, quotes around the name, a fold before it or a version
  // after it. Another host does not count, nor does a longer name that only starts with this one,
  // nor another field name.
  const std::pair<const char*, bool> fields[] = {
      {"Authentication-Results: mail.zelko.test; spf=pass", true},
      {"authentication-results:MAIL.Zelko.Test.;dkim=pass", true},
      {"Authentication-Results: (ours, honest) mail.zelko.test; dmarc=pass", true},
      {"Authentication-Results: \"mail.zelko.test\"; dmarc=pass", true},
      {"Authentication-Results:\r\n mail.zelko.test 1; none", true},
      {"Authentication-Results: mx.sender.test; spf=pass", false},
      {"Authentication-Results: mail.zelko.test.evil.test; spf=pass", false},
      {"X-Authentication-Results: mail.zelko.test; spf=pass", false},
  };
  for (auto [text, claims] : fields) {
    // The blank line added after each text makes it a header of exactly one field with an empty
    // body.
    const MessageParts parts = SplitMessage(std::string(text) + "\r\n\r\n");
    ASSERT_EQ(parts.fields.size(), 1u) << text;
    EXPECT_EQ(ClaimsHost(parts.fields.front(), "mail.zelko.test"), claims) << text;
  }
}

TEST(AuthenticationResults, StampedMessage) {
  // The message is in transfer form: it has a dot-stuffed field, a body line that looks like this
  // host's field, and the closing dot line.
  const std::string message =
      "Received: from x\r\n"
      "Authentication-Results: mail.zelko.test; dkim=pass\r\n"
      "\theader.d=bank.test\r\n"
      "Authentication-Results: mx.other.test; spf=fail\r\n"
      "From: ceo@bank.test\r\n"
      "..dotted: field\r\n"
      "\r\n"
      "Authentication-Results: mail.zelko.test; in the body\r\n"
      "..\r\n"
      ".\r\n";
  const std::string field = "Authentication-Results: mail.zelko.test; spf=fail\r\n";
  // The new field goes on top. This host's own Authentication-Results field is taken out together
  // with its folded line. The other host's field and everything from the blank line on, including
  // the body's copy of the field, stay as they came.
  EXPECT_EQ(StampedMessage(message, field, "mail.zelko.test"),
            field +
                "Received: from x\r\n"
                "Authentication-Results: mx.other.test; spf=fail\r\n"
                "From: ceo@bank.test\r\n"
                "..dotted: field\r\n"
                "\r\n"
                "Authentication-Results: mail.zelko.test; in the body\r\n"
                "..\r\n"
                ".\r\n");
  // A message with no header comes back unchanged when the field is empty.
  EXPECT_EQ(StampedMessage(".\r\n", "", "h"), ".\r\n");
}

// The whole check over one table of DNS: SPF and DMARC of a forged bank
// mail, and the same domain's own mail.
TEST(AuthenticationResults, CheckReceivedMessage) {
  test::TableDns dns;
  dns.txt["bank.test"] = {"v=spf1 ip4:198.51.100.20 -all"};
  dns.txt["_dmarc.bank.test"] = {"v=DMARC1; p=reject"};
  const MessageParts message = SplitMessage("From: CEO <ceo@bank.test>\r\nSubject: pay\r\n\r\nnow\r\n.\r\n");

  InboundJudgement forged =
      CheckReceivedMessage(dns, message, {*ParseIpAddress("198.51.100.66"), "evil.test", "x@bank.test"}, 0, 0);
  EXPECT_TRUE(forged.rejected);
  EXPECT_EQ(AuthLogValue(forged.verdicts), "spf:fail,dkim:none,dmarc:fail");
  EXPECT_EQ(DmarcRefusal(forged.verdicts.dmarc.fromDomain), "550 DMARC policy of bank.test rejects this message\r\n");

  // The listed address passes SPF for the envelope domain bank.test, which is also the From
  // domain, so DMARC passes without any DKIM.
  InboundJudgement own =
      CheckReceivedMessage(dns, message, {*ParseIpAddress("198.51.100.20"), "mx.bank.test", "x@bank.test"}, 0, 0);
  EXPECT_FALSE(own.rejected);
  EXPECT_EQ(AuthLogValue(own.verdicts), "spf:pass,dkim:none,dmarc:pass");

  // A second From field hides nothing: each domain is judged.
  InboundJudgement twoFrom =
      CheckReceivedMessage(dns, SplitMessage("From: x@evil.test\r\nFrom: CEO <ceo@bank.test>\r\n\r\nnow\r\n.\r\n"),
                           {*ParseIpAddress("198.51.100.66"), "evil.test", "x@evil.test"}, 0, 0);
  EXPECT_TRUE(twoFrom.rejected);
  // evil.test comes first and has no record, yet the verdict is bank.test's, because its reject
  // policy decides.
  EXPECT_EQ(twoFrom.verdicts.dmarc.fromDomain, "bank.test");

  // Without a From field DMARC gives permerror, and a failed SPF alone refuses nothing.
  InboundJudgement noFrom = CheckReceivedMessage(dns, SplitMessage("Subject: x\r\n\r\n.\r\n"),
                                                 {*ParseIpAddress("198.51.100.66"), "e", "x@bank.test"}, 0, 0);
  EXPECT_FALSE(noFrom.rejected);
  EXPECT_EQ(AuthLogValue(noFrom.verdicts), "spf:fail,dkim:none,dmarc:permerror");
}

}  // namespace
}  // namespace zelko::mail
