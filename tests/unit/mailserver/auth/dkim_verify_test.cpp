// DKIM verification of messages signed by an independent signer
// (python3-dkim, fixtures/make_fixtures.py): every canonicalisation, both
// algorithms, and what a change to the message or the key makes of them.
// Also RFC 6376 3.4.5's canonicalisation example, through the split of a
// received message.
#include "mailserver/auth/dkim_verify.h"

#include <gtest/gtest.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cctype>
#include <fstream>
#include <iterator>

#include "mailserver/dkim/dkim_canon.h"
#include "mailserver/dkim/dkim_signer.h"
#include "mailserver/dkim/openssl_handles.h"
#include "tests/unit/mailserver/auth/table_dns.h"

namespace zelko::mail {
namespace {

// Every signature is judged at this time, so the fixtures never age, and the x=100 of the expired
// case lies before it.
constexpr std::time_t kNow = 1797296193;  // the fixtures' t=

// The file is read in binary mode so the CR LF line ends the signatures cover reach the verifier
// unchanged. A missing file gives an empty string, which IndependentSignaturesPass asserts
// against.
std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(ZELKO_SOURCE_DIR) + "/tests/unit/mailserver/auth/fixtures/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Publishes the fixtures' public keys under the selectors their signatures name: brisbane for RSA
// and brisbane-ed for Ed25519, both in football.example.com.
test::TableDns Keys() {
  test::TableDns dns;
  dns.txt["brisbane._domainkey.football.example.com"] = {Fixture("rsa.txt")};
  dns.txt["brisbane-ed._domainkey.football.example.com"] = {Fixture("ed25519.txt")};
  return dns;
}

std::string Lower(std::string text) {
  // The cast to unsigned char keeps negative char values away from std::tolower, which does not
  // accept them.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Only the first occurrence is replaced, and a missing one fails the test. A case whose text no
// longer appears in its fixture therefore cannot pass with the message untouched.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Each message here carries one signature, so anything but one verdict is a failure. An empty list
// yields a default verdict, so the caller's checks fail instead of reading past the end.
DkimVerdict VerifyOne(const std::string& message, test::TableDns dns = Keys(), std::time_t now = kNow) {
  std::vector<DkimVerdict> verdicts = VerifyDkim(SplitMessage(message), dns, now);
  EXPECT_EQ(verdicts.size(), 1u);
  return verdicts.empty() ? DkimVerdict{} : verdicts.front();
}

TEST(DkimVerify, IndependentSignaturesPass) {
  // Covers the four pairs of header and body canonicalisation with RSA, and relaxed/relaxed with
  // Ed25519.
  for (const char* name : {"rsa-relaxed-relaxed.eml", "rsa-simple-simple.eml", "rsa-relaxed-simple.eml",
                           "rsa-simple-relaxed.eml", "ed25519-relaxed-relaxed.eml"}) {
    const std::string message = Fixture(name);
    ASSERT_FALSE(message.empty()) << name;
    DkimVerdict verdict = VerifyOne(message);
    EXPECT_EQ(verdict.result, DkimResult::Pass) << name << ": " << verdict.reason;
    EXPECT_EQ(verdict.domain, "football.example.com") << name;
    // In transfer form, as the received file holds it, too.
    EXPECT_EQ(VerifyOne(message + ".\r\n").result, DkimResult::Pass) << name;
  }
}

TEST(DkimVerify, ChangesAndKeys) {
  // Each case rewrites one fixture with change, edits the key table with keys, and names the
  // result it must then get.
  struct Case {
    const char* name;
    const char* fixture;
    std::function<std::string(std::string)> change;
    std::function<void(test::TableDns&)> keys;
    DkimResult result;
  };
  // No-op defaults for cases that change only the keys or only the message.
  const auto same = [](std::string m) { return m; };
  const auto keys = [](test::TableDns&) {};
  const Case cases[] = {
      {"altered body", "rsa-relaxed-relaxed.eml", [](std::string m) { return Replace(m, "lost", "won"); }, keys,
       DkimResult::Fail},
      {"altered body (ed25519)", "ed25519-relaxed-relaxed.eml", [](std::string m) { return Replace(m, "lost", "won"); },
       keys, DkimResult::Fail},
      {"text added below", "rsa-relaxed-relaxed.eml", [](std::string m) { return m + "P.S. send money\r\n"; }, keys,
       DkimResult::Fail},
      {"altered subject", "rsa-simple-simple.eml",
       [](std::string m) { return Replace(m, "Is dinner ready?", "Is lunch ready?"); }, keys, DkimResult::Fail},
      {"relaxed takes refolding and case", "rsa-relaxed-relaxed.eml",
       [](std::string m) { return Replace(m, "Subject:  Is dinner ready?", "SUBJECT: Is\r\n dinner   ready?"); }, keys,
       DkimResult::Pass},
      {"simple does not", "rsa-simple-simple.eml",
       [](std::string m) { return Replace(m, "Subject:  Is dinner ready?", "Subject: Is dinner ready?"); }, keys,
       DkimResult::Fail},
      {"relaxed body takes trailing blanks", "rsa-relaxed-relaxed.eml",
       [](std::string m) { return Replace(m, "Joe.\r\n", "Joe.  \r\n\r\n\r\n"); }, keys, DkimResult::Pass},
      {"an unsigned field added", "rsa-relaxed-relaxed.eml",
       [](std::string m) { return "Authentication-Results: x; dkim=pass\r\n" + m; }, keys, DkimResult::Pass},
      {"a second From above", "rsa-relaxed-relaxed.eml",
       [](std::string m) { return Replace(m, "From: Joe", "From: ceo@bank.test\r\nFrom: Joe"); }, keys,
       DkimResult::Pass},  // h= names from once: the lowest From is signed; DMARC sees two From fields
      {"no key", "rsa-relaxed-relaxed.eml", same, [](test::TableDns& d) { d.txt.clear(); }, DkimResult::PermError},
      {"key lookup without answer", "rsa-relaxed-relaxed.eml", same,
       [](test::TableDns& d) { d.silent.insert("brisbane._domainkey.football.example.com"); }, DkimResult::TempError},
      {"revoked key", "rsa-relaxed-relaxed.eml", same,
       [](test::TableDns& d) { d.txt["brisbane._domainkey.football.example.com"] = {"v=DKIM1; p="}; },
       DkimResult::PermError},
      {"another key", "rsa-relaxed-relaxed.eml", same,
       [](test::TableDns& d) {
         // The record is set afresh from the fixture so the edit below starts from the original
         // key text.
         d.txt["brisbane._domainkey.football.example.com"] = {Fixture("rsa.txt")};
         std::string& key = d.txt["brisbane._domainkey.football.example.com"].front();
         // The character ten from the end of the record becomes 'B' if it was 'A' and 'A'
         // otherwise. The key still parses but no longer matches the signature, which gives Fail
         // rather than PermError.
         key[key.size() - 10] = key[key.size() - 10] == 'A' ? 'B' : 'A';
       },
       DkimResult::Fail},
      {"key of the other type", "ed25519-relaxed-relaxed.eml", same,
       [](test::TableDns& d) { d.txt["brisbane-ed._domainkey.football.example.com"] = {Fixture("rsa.txt")}; },
       DkimResult::PermError},
      {"unknown algorithm", "rsa-relaxed-relaxed.eml",
       [](std::string m) { return Replace(m, "a=rsa-sha256", "a=rsa-sha1"); }, keys, DkimResult::PermError},
      {"from not signed", "rsa-relaxed-relaxed.eml", [](std::string m) { return Replace(m, "h=from : to", "h=to"); },
       keys, DkimResult::PermError},
      {"i= outside d=", "rsa-relaxed-relaxed.eml",
       [](std::string m) { return Replace(m, "i=@football.example.com", "i=@bank.test"); }, keys,
       DkimResult::PermError},
      {"expired", "rsa-relaxed-relaxed.eml", [](std::string m) { return Replace(m, "q=dns/txt;", "x=100;"); }, keys,
       DkimResult::PermError},
      {"repeated tag", "rsa-relaxed-relaxed.eml", [](std::string m) { return Replace(m, "q=dns/txt;", "s=other;"); },
       keys, DkimResult::Neutral},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh table, so one case's key edits never reach the next. Results
    // are compared as strings so a mismatch prints both names.
    test::TableDns dns = Keys();
    c.keys(dns);
    DkimVerdict verdict = VerifyOne(c.change(Fixture(c.fixture)), dns);
    EXPECT_EQ(ToString(verdict.result), std::string(ToString(c.result))) << c.name << ": " << verdict.reason;
  }
}

TEST(DkimVerify, ReportedAndLimited) {
  // An unsigned message with an empty table yields no verdict at all, rather than a None one.
  EXPECT_TRUE(
      VerifyDkim(SplitMessage("From: a@b.test\r\n\r\nhi\r\n"), *std::make_unique<test::TableDns>(), kNow).empty());
  std::string many = Fixture("rsa-relaxed-relaxed.eml");
  // Everything above the Received field is the fixture's signature field. The loop puts seven more
  // copies on top, eight in all, and the count of verdicts must equal kDkimMaxSignatures.
  const std::string signature = many.substr(0, many.find("Received:"));
  for (int i = 0; i < 7; ++i) many = signature + many;
  test::TableDns dns = Keys();
  EXPECT_EQ(VerifyDkim(SplitMessage(many), dns, kNow).size(), kDkimMaxSignatures);

  const std::vector<DkimVerdict> verdicts = {{DkimResult::Fail, "a.test", "s", ""},
                                             {DkimResult::Pass, "mailer.test", "s", ""},
                                             {DkimResult::Pass, "b.test", "s2", ""}};
  // A pass whose domain equals the From domain, case aside, is reported first, so B.test picks
  // b.test over the earlier mailer.test. Failing that, the first pass of any domain is reported.
  // With no pass it is the first verdict, and with none a None verdict.
  EXPECT_EQ(ReportedDkim(verdicts, "B.test").domain, "b.test");
  EXPECT_EQ(ReportedDkim(verdicts, "c.test").domain, "mailer.test");
  EXPECT_EQ(ReportedDkim({verdicts[0]}, "c.test").result, DkimResult::Fail);
  EXPECT_EQ(ReportedDkim({}, "c.test").result, DkimResult::None);
}

// What this server's signer makes of a relayed message is what the verifier
// takes; the Authentication-Results field on top is never signed, so the
// next receiver may replace it.
TEST(DkimVerify, OurSignerLeavesTheFieldOut) {
  // A fresh 2048-bit RSA key; its public half, DER-encoded by i2d_PUBKEY and then base64, becomes
  // the p= value of the key record.
  std::shared_ptr<EVP_PKEY> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  ASSERT_TRUE(key);
  // i2d_PUBKEY allocates the buffer itself when handed a null pointer, which is why der starts
  // null and is released with OPENSSL_free.
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key.get(), &der);
  ASSERT_GT(length, 0);
  const std::string publicKey = Base64(std::string_view(reinterpret_cast<const char*>(der), length));
  OPENSSL_free(der);
  const std::string message =
      "Authentication-Results: mail.zelko.test; spf=pass smtp.mailfrom=zelko.test; dkim=none; dmarc=pass "
      "header.from=zelko.test\r\nFrom: bob@zelko.test\r\nTo: dave@remote.test\r\nSubject: out\r\n\r\nbody\r\n.\r\n";
  // The key callback gives every message the same key, for zelko.test with selector sel, and the
  // signer is given kNow as its time.
  DkimSigner signer([&](std::string_view) { return std::optional<DkimSigningKey>({"zelko.test", "sel", key}); }, kNow);
  signer.Feed(message);
  std::optional<std::string> field = signer.Finish();
  ASSERT_TRUE(field);
  // The field is searched in lowercase so the name cannot hide in h= under any spelling of its
  // case.
  EXPECT_EQ(Lower(*field).find("authentication-results"), std::string::npos) << *field;
  test::TableDns dns;
  dns.txt["sel._domainkey.zelko.test"] = {"v=DKIM1; k=rsa; p=" + publicKey};
  // The signature field goes on top of the message, as the next receiver gets it.
  EXPECT_EQ(VerifyOne(*field + message, dns).result, DkimResult::Pass);
  // Replacing the unsigned Authentication-Results field keeps the pass, while changing the signed
  // Subject fails it.
  const std::string replaced = Replace(*field + message, "mail.zelko.test; spf=pass", "mx.remote.test; spf=fail");
  EXPECT_EQ(VerifyOne(replaced, dns).result, DkimResult::Pass);
  EXPECT_EQ(VerifyOne(Replace(*field + message, "Subject: out", "Subject: in"), dns).result, DkimResult::Fail);
}

// RFC 6376 3.4.5.
TEST(DkimVerify, CanonicalisationExample) {
  // The header ends at the first empty line, and the body starts with " C ".
  const MessageParts parts = SplitMessage("A: X\r\nB : Y\t\r\n\tZ  \r\n\r\n C \r\nD \t E\r\n\r\n\r\n");
  ASSERT_EQ(parts.fields.size(), 2u);
  // Field names are kept in lowercase and without the space before the colon.
  EXPECT_EQ(parts.fields[1].name, "b");
  EXPECT_EQ(RelaxedHeaderField(parts.fields[0].text) + RelaxedHeaderField(parts.fields[1].text), "a:X\r\nb:Y Z\r\n");
  EXPECT_EQ(SimpleHeaderField(parts.fields[1].text), "B : Y\t\r\n\tZ  \r\n");
  std::string relaxed, simple;
  DkimBodyCanonicalizer relaxedBody(DkimCanonicalization::Relaxed), simpleBody(DkimCanonicalization::Simple);
  relaxedBody.Feed(parts.body, relaxed);
  relaxedBody.Finish(relaxed);
  simpleBody.Feed(parts.body, simple);
  simpleBody.Finish(simple);
  // Relaxed turns each run of blanks into one space, drops blanks at line ends and keeps no
  // trailing empty lines. Simple keeps the blanks but also drops the two trailing empty lines.
  EXPECT_EQ(relaxed, " C\r\nD E\r\n");
  EXPECT_EQ(simple, " C \r\nD \t E\r\n");
}

TEST(DkimVerify, TagLists) {
  // Blanks around names and values go, and the fold inside b= is removed, so "ab\r\n cd" reads
  // "abcd". A repeated tag or an entry without '=' makes the whole list invalid.
  auto tags = ParseTagList(" v=1; a = rsa-sha256 ;\r\n\tb=ab\r\n cd ;");
  ASSERT_TRUE(tags);
  EXPECT_EQ((*tags)["a"], "rsa-sha256");
  EXPECT_EQ((*tags)["b"], "abcd");
  EXPECT_FALSE(ParseTagList("v=1; v=2"));
  EXPECT_FALSE(ParseTagList("v=1; junk"));
}

}  // namespace
}  // namespace zelko::mail
