// The mail DNS check's judgement over tables of answers: a domain whose
// records are all right, then each record missing or wrong in turn (SPF by
// every mechanism it is read for, DKIM keys and split strings, PTR names
// that do not resolve back), and the texts it writes for the zone file.
#include "mailserver/control/dns_check.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>

namespace zelko::mail {
namespace {

// Turns a dotted IPv4 text into the in_addr value the answer tables are keyed by. The EXPECT makes
// a mistyped test address fail the test instead of quietly becoming the zeroed address.
std::uint32_t Ip(const char* text) {
  in_addr address{};
  EXPECT_EQ(::inet_pton(AF_INET, text, &address), 1) << text;
  return address.s_addr;
}

// Builds an answer with status Found that carries the given records, such as MX pairs of
// preference and host, IPv4 values or TXT strings.
template <class Record>
DnsAnswer<Record> Found(std::vector<Record> records) {
  return {AnswerStatus::Found, std::move(records)};
}

// Builds an answer with no records. Record defaults to std::string so that TXT and PTR entries can
// be written as Status(...) with no template argument.
template <class Record = std::string>
DnsAnswer<Record> Status(AnswerStatus status) {
  return {status, {}};
}

// DKIM key text that the key records are compared against. It is appended after "p=" in the
// published record, and the expected texts must contain it unchanged.
const char* const kKey = "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAkey";

// example.org, sent from mail.example.org at 203.0.113.25, with every
// record right.
DnsCheckInput Complete() {
  DnsCheckInput input;
  input.domain = "example.org";
  input.hostName = "mail.example.org";
  input.ownAddresses = {Ip("127.0.1.1"), Ip("127.0.0.1"), Ip("192.0.2.25")};
  input.dkim = DkimPublicKey{"sel", kKey};
  input.outboundTls = true;
  // A reference, so the answer tables are filled inside the input that is returned.
  DnsAnswers& dns = input.dns;
  dns.mx["example.org"] = Found<MxRecord>({{10, "mail.example.org"}});
  dns.a["mail.example.org"] = Found<std::uint32_t>({Ip("203.0.113.25")});
  dns.ptr[Ip("203.0.113.25")] = Found<std::string>({"mail.example.org"});
  // A non-SPF TXT record comes first, so the judge has to pick the v=spf1 record out from among
  // the others.
  dns.txt["example.org"] = Found<std::string>({"google-site-verification=abc", "v=spf1 ip4:203.0.113.25 -all"});
  dns.txt["sel._domainkey.example.org"] = Found<std::string>({std::string("v=DKIM1; k=rsa; p=") + kKey});
  dns.txt["_dmarc.example.org"] = Found<std::string>({"v=DMARC1; p=quarantine"});
  return input;
}

// Indexes lines by the CheckItem value. This only works while report lines stay in enum order: Mx,
// Ptr, Spf, Dkim, Dmarc, Tls, as the first test asserts. at() throws if the report holds fewer
// lines.
const CheckLine& LineOf(const DnsCheckReport& report, CheckItem item) {
  return report.lines.at(static_cast<std::size_t>(item));
}

TEST(DnsCheck, CompleteRecordsAreAllOk) {
  DnsCheckReport report = JudgeDnsRecords(Complete());
  EXPECT_TRUE(report.ok);
  // Empty unasked means every question the judge needed was answered from the tables. Without
  // that, lines would read "no answer".
  EXPECT_TRUE(report.unasked.empty());
  const std::pair<CheckItem, const char*> expected[] = {
      {CheckItem::Mx, "OK: example.org. MX 10 mail.example.org."},
      {CheckItem::Ptr, "OK: 25.113.0.203.in-addr.arpa. PTR mail.example.org."},
      {CheckItem::Spf, "OK: ip4:203.0.113.25 covers 203.0.113.25"},
      {CheckItem::Dkim, "OK: sel._domainkey.example.org. holds the signing key"},
      {CheckItem::Dmarc, "OK: _dmarc.example.org. TXT \"v=DMARC1; p=quarantine\""},
      {CheckItem::Tls, "OK: STARTTLS to exchangers that offer it"},
  };
  // ASSERT rather than EXPECT, so the loop cannot index past expected when the counts differ.
  ASSERT_EQ(report.lines.size(), std::size(expected));
  for (std::size_t i = 0; i < report.lines.size(); ++i) {
    EXPECT_EQ(report.lines[i].item, expected[i].first);
    EXPECT_TRUE(report.lines[i].ok) << report.lines[i].text;
    EXPECT_EQ(report.lines[i].text, expected[i].second);
  }
}

// Each case changes one thing in Complete() and names the line it affects. overall is the expected
// report.ok. Going by the cases, report.ok is false when MX or PTR is wrong, or when SPF and DKIM
// are both wrong. DMARC and TLS lines do not change it.
struct Case {
  const char* name;
  std::function<void(DnsCheckInput&)> change;
  CheckItem item;  // the line that changes; the others stay OK unless `alsoWrong`
  bool ok;
  std::string text;
  bool overall;
  std::vector<CheckItem> alsoWrong = {};
};

// Replaces the whole TXT answer of example.org, so it also drops the site-verification record.
void SetSpf(DnsCheckInput& input, std::vector<std::string> records) {
  input.dns.txt["example.org"] = Found<std::string>(std::move(records));
}

const Case kCases[] = {
    // MX
    {"no MX", [](DnsCheckInput& in) { in.dns.mx["example.org"] = Status<MxRecord>(AnswerStatus::NoRecord); },
     CheckItem::Mx, false, "publish: example.org. MX 10 mail.example.org.", false},
    {"no such domain",
     [](DnsCheckInput& in) {
       // A domain that does not exist fails SPF and DMARC as well. The DKIM name keeps its Found
       // answer, so that line stays OK.
       in.dns.mx["example.org"] = Status<MxRecord>(AnswerStatus::NoSuchName);
       in.dns.txt["example.org"] = Status(AnswerStatus::NoSuchName);
       in.dns.txt["_dmarc.example.org"] = Status(AnswerStatus::NoSuchName);
     },
     CheckItem::Mx,
     false,
     "publish: example.org. MX 10 mail.example.org.",
     false,
     {CheckItem::Spf, CheckItem::Dmarc}},
    {"MX names another host",
     [](DnsCheckInput& in) {
       in.dns.mx["example.org"] = Found<MxRecord>({{10, "mx1.other.net"}, {20, "mx2.other.net"}});
       in.dns.a["mx1.other.net"] = Found<std::uint32_t>({Ip("198.51.100.7")});
       in.dns.a["mx2.other.net"] = Status<std::uint32_t>(AnswerStatus::NoSuchName);
     },
     CheckItem::Mx, false, "publish: example.org. MX 10 mail.example.org. (now: 10 mx1.other.net., 20 mx2.other.net.)",
     false},
    {"MX names this machine by another name",
     [](DnsCheckInput& in) {
       // A different name is accepted because its A answer is this machine's address: exchangers
       // are matched by address, not only by name.
       in.dns.mx["example.org"] = Found<MxRecord>({{5, "smtp.example.org"}});
       in.dns.a["smtp.example.org"] = Found<std::uint32_t>({Ip("203.0.113.25")});
     },
     CheckItem::Mx, true, "OK: example.org. MX 5 smtp.example.org.", true},
    {"MX host name in other case",
     [](DnsCheckInput& in) {
       // Names match without regard to case, but the OK text keeps the case as it is published.
       in.dns.mx["example.org"] = Found<MxRecord>({{10, "MAIL.Example.ORG"}});
     },
     CheckItem::Mx, true, "OK: example.org. MX 10 MAIL.Example.ORG.", true},
    {"MX unanswered", [](DnsCheckInput& in) { in.dns.mx["example.org"] = Status<MxRecord>(AnswerStatus::NoAnswer); },
     CheckItem::Mx, false, "no answer from the DNS server for example.org. MX", false},
    // A and PTR
    {"no PTR", [](DnsCheckInput& in) { in.dns.ptr[Ip("203.0.113.25")] = Status(AnswerStatus::NoSuchName); },
     CheckItem::Ptr, false,
     "publish: 25.113.0.203.in-addr.arpa. PTR mail.example.org. (the address's provider sets it)", false},
    {"PTR name does not resolve back",
     [](DnsCheckInput& in) {
       // The PTR name resolves to .26, not .25, so the PTR fails even though it exists.
       in.dns.ptr[Ip("203.0.113.25")] = Found<std::string>({"host25.provider.net"});
       in.dns.a["host25.provider.net"] = Found<std::uint32_t>({Ip("203.0.113.26")});
     },
     CheckItem::Ptr, false,
     "publish: 25.113.0.203.in-addr.arpa. PTR mail.example.org. (now: host25.provider.net., not resolving to "
     "203.0.113.25)",
     false},
    {"PTR of the provider's name that resolves back",
     [](DnsCheckInput& in) {
       // A PTR name that is not the host name passes once its A answer leads back to the same
       // address.
       in.dns.ptr[Ip("203.0.113.25")] = Found<std::string>({"host25.provider.net"});
       in.dns.a["host25.provider.net"] = Found<std::uint32_t>({Ip("203.0.113.25")});
     },
     CheckItem::Ptr, true, "OK: 25.113.0.203.in-addr.arpa. PTR host25.provider.net.", true},
    {"host name without A: its own address is proposed",
     [](DnsCheckInput& in) {
       in.dns.a["mail.example.org"] = Status<std::uint32_t>(AnswerStatus::NoSuchName);
       in.dns.ptr[Ip("192.0.2.25")] = Status(AnswerStatus::NoSuchName);
       SetSpf(in, {"v=spf1 ip4:192.0.2.0/24 -all"});
     },
     CheckItem::Ptr, false,
     "publish: mail.example.org. A 192.0.2.25; publish: 25.2.0.192.in-addr.arpa. PTR mail.example.org. (the "
     "address's provider sets it)",
     false},
    {"host name without A, PTR already right",
     [](DnsCheckInput& in) {
       in.dns.a["mail.example.org"] = Status<std::uint32_t>(AnswerStatus::NoRecord);
       in.dns.ptr[Ip("192.0.2.25")] = Found<std::string>({"out.example.org"});
       in.dns.a["out.example.org"] = Found<std::uint32_t>({Ip("192.0.2.25")});
       SetSpf(in, {"v=spf1 ip4:192.0.2.25 -all"});
     },
     CheckItem::Ptr, false, "publish: mail.example.org. A 192.0.2.25", false},
    {"no address known at all",
     [](DnsCheckInput& in) {
       // With neither an A answer nor an own address, the proposed A record carries the literal
       // word ADDRESS. SPF fails too, since no sending address is known to test it against.
       in.ownAddresses.clear();
       in.dns.a["mail.example.org"] = Status<std::uint32_t>(AnswerStatus::NoSuchName);
     },
     CheckItem::Ptr,
     false,
     "publish: mail.example.org. A ADDRESS",
     false,
     {CheckItem::Spf}},
    {"host name unanswered",
     [](DnsCheckInput& in) { in.dns.a["mail.example.org"] = Status<std::uint32_t>(AnswerStatus::NoAnswer); },
     CheckItem::Ptr,
     false,
     "no answer from the DNS server for mail.example.org. A",
     false,
     {CheckItem::Spf}},
    // SPF
    {"no SPF record, DKIM right", [](DnsCheckInput& in) { SetSpf(in, {"google-site-verification=abc"}); },
     CheckItem::Spf, false, "publish: example.org. TXT \"v=spf1 ip4:203.0.113.25 -all\"", true},
    {"SPF by CIDR", [](DnsCheckInput& in) { SetSpf(in, {"v=spf1 ip4:203.0.113.0/27 ~all"}); }, CheckItem::Spf, true,
     "OK: ip4:203.0.113.0/27 covers 203.0.113.25", true},
    {"SPF by a CIDR that misses",
     [](DnsCheckInput& in) {
       in.dkim.reset();
       SetSpf(in, {"v=spf1 ip4:203.0.113.0/28 -all"});
     },
     CheckItem::Spf,
     false,
     "publish: example.org. TXT \"v=spf1 ip4:203.0.113.25 ip4:203.0.113.0/28 -all\"",
     false,
     {CheckItem::Dkim}},
    {"SPF by a",
     [](DnsCheckInput& in) {
       // A bare "a" uses the A record of the domain itself, so that answer has to be in the table.
       SetSpf(in, {"v=spf1 a -all"});
       in.dns.a["example.org"] = Found<std::uint32_t>({Ip("203.0.113.25")});
     },
     CheckItem::Spf, true, "OK: a covers 203.0.113.25", true},
    {"SPF by a:NAME/24",
     [](DnsCheckInput& in) {
       SetSpf(in, {"v=spf1 a:Out.Example.org/24 -all"});
       in.dns.a["out.example.org"] = Found<std::uint32_t>({Ip("203.0.113.1")});
     },
     CheckItem::Spf, true, "OK: a:Out.Example.org/24 covers 203.0.113.25", true},
    {"SPF by mx", [](DnsCheckInput& in) { SetSpf(in, {"v=spf1 mx -all"}); }, CheckItem::Spf, true,
     "OK: mx covers 203.0.113.25", true},
    {"SPF by mx:NAME",
     [](DnsCheckInput& in) {
       // mx:NAME is followed through two answers: the MX of relay.example.net, then the A record
       // of its exchanger.
       SetSpf(in, {"v=spf1 mx:relay.example.net -all"});
       in.dns.mx["relay.example.net"] = Found<MxRecord>({{5, "out.relay.example.net"}});
       in.dns.a["out.relay.example.net"] = Found<std::uint32_t>({Ip("203.0.113.25")});
     },
     CheckItem::Spf, true, "OK: mx:relay.example.net covers 203.0.113.25", true},
    {"SPF in capitals", [](DnsCheckInput& in) { SetSpf(in, {"V=SPF1 IP4:203.0.113.25 -ALL"}); }, CheckItem::Spf, true,
     "OK: IP4:203.0.113.25 covers 203.0.113.25", true},
    {"SPF by include",
     [](DnsCheckInput& in) {
       // The included record is fetched and its /24 covers the sender. SPF alone keeps the report
       // OK with DKIM missing.
       in.dkim.reset();
       SetSpf(in, {"v=spf1 include:_spf.provider.net ~all"});
       in.dns.txt["_spf.provider.net"] = Found<std::string>({"v=spf1 ip4:203.0.113.0/24 -all"});
     },
     CheckItem::Spf,
     true,
     "OK: include:_spf.provider.net covers 203.0.113.25",
     true,
     {CheckItem::Dkim}},
    {"SPF include that covers others",
     [](DnsCheckInput& in) {
       in.dkim.reset();
       SetSpf(in, {"v=spf1 include:_spf.provider.net ~all"});
       in.dns.txt["_spf.provider.net"] = Found<std::string>({"v=spf1 ip4:198.51.100.0/24 -all"});
     },
     CheckItem::Spf,
     false,
     "publish: example.org. TXT \"v=spf1 ip4:203.0.113.25 include:_spf.provider.net ~all\"",
     false,
     {CheckItem::Dkim}},
    {"SPF include without answer",
     [](DnsCheckInput& in) {
       // An unanswered include ends evaluation in temperror, which the text reports after "now:".
       // DKIM is still right, so overall stays true.
       SetSpf(in, {"v=spf1 include:_spf.provider.net ~all"});
       in.dns.txt["_spf.provider.net"] = Status(AnswerStatus::NoAnswer);
     },
     CheckItem::Spf, false,
     "publish: example.org. TXT \"v=spf1 ip4:203.0.113.25 include:_spf.provider.net ~all\" (now: temperror)", true},
    {"SPF by redirect",
     [](DnsCheckInput& in) {
       // The redirect target's record decides, and it lists the address.
       SetSpf(in, {"v=spf1 redirect=_spf.example.net"});
       in.dns.txt["_spf.example.net"] = Found<std::string>({"v=spf1 ip4:203.0.113.25 -all"});
     },
     CheckItem::Spf, true, "OK: redirect=_spf.example.net covers 203.0.113.25", true},
    {"SPF by ip4 after ip6", [](DnsCheckInput& in) { SetSpf(in, {"v=spf1 ip6:2001:db8::/32 ip4:203.0.113.25 -all"}); },
     CheckItem::Spf, true, "OK: ip4:203.0.113.25 covers 203.0.113.25", true},
    {"SPF past the lookup limit",
     [](DnsCheckInput& in) {
       // Eleven includes, each answered with a record that matches nothing, push evaluation past
       // the lookup limit. The result is permerror before the trailing ip4 is ever reached.
       std::string record = "v=spf1";
       for (int i = 0; i < 11; ++i) {
         const std::string name = "i" + std::to_string(i) + ".to";
         record += " include:" + name;
         in.dns.txt[name] = Found<std::string>({"v=spf1 -all"});
       }
       SetSpf(in, {record + " ip4:203.0.113.25 -all"});
     },
     CheckItem::Spf, false,
     "publish: example.org. TXT \"v=spf1 ip4:203.0.113.25 include:i0.to include:i1.to include:i2.to include:i3.to "
     "include:i4.to include:i5.to include:i6.to include:i7.to include:i8.to include:i9.to include:i10.to "
     "ip4:203.0.113.25 -all\" (now: permerror)",
     true},
    {"SPF address after all is never reached", [](DnsCheckInput& in) { SetSpf(in, {"v=spf1 -all ip4:203.0.113.25"}); },
     CheckItem::Spf, false, "publish: example.org. TXT \"v=spf1 ip4:203.0.113.25 -all ip4:203.0.113.25\"", true},
    {"SPF fails the address before passing its network",
     [](DnsCheckInput& in) { SetSpf(in, {"v=spf1 -ip4:203.0.113.25 ip4:203.0.113.0/24 ~all"}); }, CheckItem::Spf, false,
     "publish: example.org. TXT \"v=spf1 ip4:203.0.113.25 -ip4:203.0.113.25 ip4:203.0.113.0/24 ~all\"", true},
    {"two SPF records",
     [](DnsCheckInput& in) {
       // The include's NoSuchName answer is supplied only so that unasked stays empty. Having two
       // v=spf1 records is the fault, whatever they hold.
       SetSpf(in, {"v=spf1 include:_spf.provider.net ~all", "v=spf1 ip4:203.0.113.25 -all"});
       in.dns.txt["_spf.provider.net"] = Status(AnswerStatus::NoSuchName);
     },
     CheckItem::Spf, false,
     "publish one record for the 2 v=spf1 records: example.org. TXT \"v=spf1 ip4:203.0.113.25 -all\"", true},
    {"not SPF: v=spf10", [](DnsCheckInput& in) { SetSpf(in, {"v=spf10 ip4:203.0.113.25"}); }, CheckItem::Spf, false,
     "publish: example.org. TXT \"v=spf1 ip4:203.0.113.25 -all\"", true},
    {"terminal escapes in a record are shown escaped",
     [](DnsCheckInput& in) { SetSpf(in, {"v=spf1 include:\x1b[2J\"x{note} ~all"}); }, CheckItem::Spf, false,
     "publish: example.org. TXT \"v=spf1 ip4:203.0.113.25 include:\\027[2J\\\"x{note} ~all\" (now: permerror)", true},
    {"SPF unanswered", [](DnsCheckInput& in) { in.dns.txt["example.org"] = Status(AnswerStatus::NoAnswer); },
     CheckItem::Spf, false, "no answer from the DNS server for example.org. TXT", true},
    // DKIM
    {"no DKIM key, SPF right", [](DnsCheckInput& in) { in.dkim.reset(); }, CheckItem::Dkim, false,
     "no signing key for example.org: make one with qzctl mail dkim", true},
    {"DKIM record missing",
     [](DnsCheckInput& in) { in.dns.txt["sel._domainkey.example.org"] = Status(AnswerStatus::NoSuchName); },
     CheckItem::Dkim, false, std::string("publish: sel._domainkey.example.org. TXT \"v=DKIM1; k=rsa; p=") + kKey + "\"",
     true},
    {"DKIM key mismatch",
     [](DnsCheckInput& in) {
       // Any p= value other than kKey counts as another key.
       in.dns.txt["sel._domainkey.example.org"] = Found<std::string>({"v=DKIM1; k=rsa; p=MIIBotherkey"});
     },
     CheckItem::Dkim, false,
     std::string("publish: sel._domainkey.example.org. TXT \"v=DKIM1; k=rsa; p=") + kKey + "\" (now: another key)",
     true},
    {"DKIM key with blanks in p=",
     [](DnsCheckInput& in) {
       // Blanks inside p= are removed before the comparison. A record with no v=DKIM1 tag and no
       // blank after ';' still passes.
       std::string key(kKey);
       in.dns.txt["sel._domainkey.example.org"] =
           Found<std::string>({"k=rsa;p=" + key.substr(0, 20) + " " + key.substr(20) + " ; t=s"});
     },
     CheckItem::Dkim, true, "OK: sel._domainkey.example.org. holds the signing key", true},
    {"two DKIM records",
     [](DnsCheckInput& in) {
       // Two key records at one selector fail even though one of them holds the right key.
       in.dns.txt["sel._domainkey.example.org"] =
           Found<std::string>({std::string("v=DKIM1; p=") + kKey, "v=DKIM1; p=MIIBold"});
     },
     CheckItem::Dkim, false,
     std::string("publish one record for the 2 key records: sel._domainkey.example.org. TXT \"v=DKIM1; k=rsa; p=") +
         kKey + "\"",
     true},
    // DMARC and TLS
    {"no DMARC", [](DnsCheckInput& in) { in.dns.txt["_dmarc.example.org"] = Status(AnswerStatus::NoSuchName); },
     CheckItem::Dmarc, false,
     "publish: _dmarc.example.org. TXT \"v=DMARC1; p=none; rua=mailto:postmaster@example.org\"", true},
    {"DMARC tag not first",
     [](DnsCheckInput& in) { in.dns.txt["_dmarc.example.org"] = Found<std::string>({"p=none; v=DMARC1"}); },
     CheckItem::Dmarc, false,
     "publish: _dmarc.example.org. TXT \"v=DMARC1; p=none; rua=mailto:postmaster@example.org\"", true},
    {"two DMARC records",
     [](DnsCheckInput& in) {
       // Duplicate DMARC records fail; the text asks to keep one rather than proposing a record.
       in.dns.txt["_dmarc.example.org"] = Found<std::string>({"v=DMARC1; p=none", "v=DMARC1; p=reject"});
     },
     CheckItem::Dmarc, false, "keep one of the 2 v=DMARC1 records of _dmarc.example.org.", true},
    {"outbound TLS off", [](DnsCheckInput& in) { in.outboundTls = false; }, CheckItem::Tls, false,
     "off: mail leaves in clear text; set it up with qzctl mail tls", true},
};

// Each case starts from a fresh Complete(), so no change leaks into the next case.
TEST(DnsCheck, EachRecordMissingOrWrong) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DnsCheckInput input = Complete();
    c.change(input);
    DnsCheckReport report = JudgeDnsRecords(input);
    // Checks that a case supplied every answer its changed records lead to, such as the A of a new
    // exchanger or an include target.
    EXPECT_TRUE(report.unasked.empty()) << report.unasked.size() << " questions missing from the case";
    const CheckLine& line = LineOf(report, c.item);
    EXPECT_EQ(line.ok, c.ok);
    EXPECT_EQ(line.text, c.text);
    EXPECT_EQ(report.ok, c.overall);
    // Every line other than the named one must be OK unless it is listed in alsoWrong, so a change
    // that breaks another line unexpectedly is caught.
    for (const CheckLine& other : report.lines) {
      if (other.item == c.item) continue;
      const bool wrong = std::find(c.alsoWrong.begin(), c.alsoWrong.end(), other.item) != c.alsoWrong.end();
      EXPECT_EQ(other.ok, !wrong) << ItemName(other.item) << ": " << other.text;
    }
  }
}

// A key waiting beside the signing one gets a line of its own after the
// others: its record to publish, then, once the record is seen, the command
// that activates it. The verdict stays the signing key's.
TEST(DnsCheck, AWaitingKeyIsToldWhenItsRecordIsVisible) {
  // Waiting-key text, which the expected record must contain unchanged.
  const std::string waitingKey = "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAnew";
  DnsCheckInput input = Complete();
  input.waitingDkim = {DkimPublicKey{"next", waitingKey}};
  DnsCheckReport report = JudgeDnsRecords(input);
  // The first run leaves exactly one question open: the TXT record of the waiting selector.
  EXPECT_EQ(report.unasked, (std::vector<DnsQuestion>{{RecordType::Txt, "next._domainkey.example.org"}}));
  // The waiting key's missing record adds a seventh line that is not OK, yet report.ok stays true
  // because the verdict belongs to the signing key.
  input.dns.txt["next._domainkey.example.org"] = Status(AnswerStatus::NoSuchName);
  report = JudgeDnsRecords(input);
  ASSERT_EQ(report.lines.size(), 7u);
  EXPECT_TRUE(report.ok);
  EXPECT_EQ(report.lines[6].item, CheckItem::Dkim);
  EXPECT_FALSE(report.lines[6].ok);
  EXPECT_EQ(report.lines[6].text,
            "waiting key next: publish: next._domainkey.example.org. TXT \"v=DKIM1; k=rsa; p=" + waitingKey + "\"");
  // Once the record is published, the line turns OK and gives the activation command. The signing
  // key's line is unchanged.
  input.dns.txt["next._domainkey.example.org"] = Found<std::string>({"v=DKIM1; k=rsa; p=" + waitingKey});
  report = JudgeDnsRecords(input);
  EXPECT_TRUE(report.lines[6].ok);
  EXPECT_EQ(report.lines[6].text,
            "waiting key next: OK: next._domainkey.example.org. holds it; sign with it: qzctl mail dkim example.org "
            "--activate next");
  EXPECT_EQ(LineOf(report, CheckItem::Dkim).text, "OK: sel._domainkey.example.org. holds the signing key");
}

TEST(DnsCheck, SplitTxtStringsAreJoinedBeforeTheKeyIsCompared) {
  const std::string key(kKey);
  std::string data;
  // Builds wire-format TXT data, where each string is preceded by its length in one byte. The
  // first piece is 18 + 10 = 28 bytes. Each piece must stay under 256 bytes for the char cast to
  // hold its length.
  for (const std::string& piece : {std::string("v=DKIM1; k=rsa; p=") + key.substr(0, 10), key.substr(10)}) {
    data += static_cast<char>(piece.size());
    data += piece;
  }
  std::optional<std::string> joined =
      JoinCharacterStrings({reinterpret_cast<const unsigned char*>(data.data()), data.size()});
  ASSERT_TRUE(joined);
  EXPECT_EQ(*joined, "v=DKIM1; k=rsa; p=" + key);

  DnsCheckInput input = Complete();
  input.dns.txt["sel._domainkey.example.org"] = Found<std::string>({*joined});
  EXPECT_TRUE(LineOf(JudgeDnsRecords(input), CheckItem::Dkim).ok);

  // A length that runs past the data is no record.
  const unsigned char cut[] = {5, 'a', 'b'};
  EXPECT_FALSE(JoinCharacterStrings(cut));
  EXPECT_EQ(JoinCharacterStrings({}), "");
}

TEST(DnsCheck, QuestionsFollowTheAnswersRoundByRound) {
  DnsCheckInput input;
  input.domain = "example.org";
  input.hostName = "mail.example.org";
  input.dkim = DkimPublicKey{"sel", kKey};
  // With empty tables, the first round lists the questions that need no earlier answer, in this
  // order.
  DnsCheckReport first = JudgeDnsRecords(input);
  const std::vector<DnsQuestion> asked = {
      {RecordType::A, "mail.example.org"},     {RecordType::Mx, "example.org"},
      {RecordType::Txt, "example.org"},        {RecordType::Txt, "sel._domainkey.example.org"},
      {RecordType::Txt, "_dmarc.example.org"},
  };
  EXPECT_EQ(first.unasked, asked);
  // Unanswered questions leave the report not OK and show "no answer" lines.
  EXPECT_FALSE(first.ok);
  EXPECT_EQ(LineOf(first, CheckItem::Mx).text, "no answer from the DNS server for example.org. MX");

  // The answers raise the next questions: the exchanger's and the SPF
  // name's addresses, the PTR of the host's address.
  DnsAnswers& dns = input.dns;
  // Each answer raises follow-up questions: the A of the exchanger, the PTR of the host's address
  // (an empty name with the address in the third field), and the A of the name in the SPF a:
  // mechanism.
  dns.a["mail.example.org"] = Found<std::uint32_t>({Ip("203.0.113.25")});
  dns.mx["example.org"] = Found<MxRecord>({{10, "mx.example.org"}});
  dns.txt["example.org"] = Found<std::string>({"v=spf1 a:out.example.org -all"});
  dns.txt["sel._domainkey.example.org"] = Status(AnswerStatus::NoSuchName);
  dns.txt["_dmarc.example.org"] = Status(AnswerStatus::NoSuchName);
  const std::vector<DnsQuestion> next = {
      {RecordType::A, "mx.example.org"},
      {RecordType::Ptr, "", Ip("203.0.113.25")},
      {RecordType::A, "out.example.org"},
  };
  EXPECT_EQ(JudgeDnsRecords(input).unasked, next);
}

TEST(DnsCheck, NamesAndZoneTexts) {
  const std::pair<const char*, bool> names[] = {
      {"example.org", true},
      {"EXAMPLE.org.", true},
      {"_dmarc.a-b.example", true},
      {"localhost", true},
      {"", false},
      {".", false},
      {"a..b", false},
      {"a b.org", false},
      {"-rf;rm", false},
      {"-x.org", false},
      {"a-.org", false},
      {"a/b", false},
      {"x\n.org", false},
  };
  // Names may end in a dot and contain '_'. Empty labels, blanks, '/', newlines and labels that
  // start or end with '-' are rejected.
  for (auto [name, checkable] : names) EXPECT_EQ(IsCheckableName(name), checkable) << name;
  // A 63-character label passes and a 64-character label fails. Two labels of 127 joined by a dot,
  // 255 characters in all, also fail.
  EXPECT_TRUE(IsCheckableName(std::string(63, 'a') + ".org"));
  EXPECT_FALSE(IsCheckableName(std::string(64, 'a') + ".org"));
  EXPECT_FALSE(IsCheckableName(std::string(127, 'a') + "." + std::string(127, 'b')));

  // Lower-cases the name and drops the trailing dot.
  EXPECT_EQ(CanonicalName("Mail.Example.ORG."), "mail.example.org");
  EXPECT_EQ(ZoneTxt(""), "\"\"");
  // Quotes and backslashes are escaped with a backslash, and byte 0x7f becomes \127.
  EXPECT_EQ(ZoneTxt("a \"b\" \\ \x7f"), "\"a \\\"b\\\" \\\\ \\127\"");
  const std::string key(300, 'k');
  // A text longer than 255 bytes is split into quoted strings of at most 255 bytes each: 300
  // becomes 255 and 45.
  EXPECT_EQ(ZoneTxt(key), "\"" + std::string(255, 'k') + "\" \"" + std::string(45, 'k') + "\"");
}

}  // namespace
}  // namespace zelko::mail

namespace zelko::mail {
namespace {

// Through a relay: the PTR of this machine is not judged (nor asked), SPF
// must include the provider's senders, and TLS is the relay's.
TEST(DnsCheck, ThroughARelaySpfIncludesTheProviderAndPtrIsNotJudged) {
  // Expected SPF verdict and text for each TXT answer of the domain when mail leaves through a
  // relay.
  struct RelayCase {
    std::vector<std::string> txt;
    bool spfOk;
    const char* spfText;
  };
  // An include is accepted as the relay's senders without being followed; its target has no table
  // entry and none is asked for. A '+' qualifier still counts. Listing the machine's own address
  // is not enough.
  const RelayCase cases[] = {
      {{"v=spf1 include:_spf.provider.test -all"},
       true,
       "OK: include:_spf.provider.test (the relay's senders, not followed)"},
      {{"v=spf1 mx +include:spf.provider.test ~all"},
       true,
       "OK: +include:spf.provider.test (the relay's senders, not followed)"},
      {{"v=spf1 ip4:203.0.113.25 -all"},
       false,
       "publish: example.org. TXT \"v=spf1 include:PROVIDER -all\" (mail leaves through the relay "
       "smtp.provider.test:587: SPF must name the relay's senders, with the include: its provider documents)"},
      {{"google-site-verification=abc"},
       false,
       "publish: example.org. TXT \"v=spf1 include:PROVIDER -all\" (mail leaves through the relay "
       "smtp.provider.test:587: SPF must name the relay's senders, with the include: its provider documents)"},
  };
  for (const RelayCase& c : cases) {
    DnsCheckInput input = Complete();
    input.relayHost = "smtp.provider.test:587";
    // TLS is set off, yet the TLS line is OK, because with a relay that line describes the
    // connection to the relay.
    input.outboundTls = false;
    // Removing every PTR answer, together with the empty-unasked check below, proves no PTR
    // question is asked.
    input.dns.ptr.clear();  // never asked
    input.dns.txt["example.org"] = Found<std::string>(c.txt);
    const DnsCheckReport report = JudgeDnsRecords(input);
    EXPECT_TRUE(report.unasked.empty()) << c.txt[0];
    EXPECT_TRUE(LineOf(report, CheckItem::Ptr).ok);
    EXPECT_EQ(LineOf(report, CheckItem::Ptr).text,
              "OK: not checked: mail leaves through the relay smtp.provider.test:587, whose address the receivers see");
    EXPECT_EQ(LineOf(report, CheckItem::Spf).ok, c.spfOk) << c.txt[0];
    EXPECT_EQ(LineOf(report, CheckItem::Spf).text, c.spfText);
    EXPECT_EQ(LineOf(report, CheckItem::Tls).text,
              "OK: TLS to the relay smtp.provider.test:587, its certificate and name verified");
    // The report stays OK even where SPF fails, because DKIM is right.
    EXPECT_TRUE(report.ok);  // MX, and DKIM, are right
  }
  // The full text is rendered from a run that carries the input, the DNS server and the report.
  // The relay note must appear as a sentence of its own.
  DnsCheckRun run;
  run.input = Complete();
  run.input.relayHost = "smtp.provider.test:587";
  run.dnsServer = "127.0.0.53";
  run.report = JudgeDnsRecords(run.input);
  EXPECT_NE(DnsCheckText(run).find("Mail leaves through the relay smtp.provider.test:587: SPF must name the relay's "
                                   "senders (an include: of its provider); PTR is the relay's.\n"),
            std::string::npos);
}

}  // namespace
}  // namespace zelko::mail
