// The mail DNS check: a pure judgement over the answers, and the rounds of
// questions that gather them; see dns_check.h.
#include "mailserver/control/dns_check.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "mailserver/auth/spf.h"
#include "mailserver/context/host_identity.h"
#include "mailserver/context/mail_limits.h"
#include "mailserver/dkim/dkim_keys.h"
#include "mailserver/dns/mx_resolver.h"
#include "mailserver/tls/tls_files.h"
#include "platform/decimal.h"
#include "platform/resolver.h"

namespace zelko::mail {
namespace {

// What a line says; the words are kTexts'.
enum class Says {
  // Each item's line reads this when its question went unanswered in every round so far; PTR can
  // also append it after another text.
  NoAnswer,
  MxOk,
  MxMissing,
  MxElsewhere,
  AddressMissing,
  PtrOk,
  PtrMissing,
  PtrElsewhere,
  SpfOk,
  SpfMissing,
  SpfNotNamed,
  SpfMany,
  // Not a line of its own: it fills the {note} field of SpfNotNamed.
  SpfGives,
  DkimOk,
  DkimNoKey,
  DkimMissing,
  DkimOther,
  DkimMany,
  // Wraps another line's finished text in its {line} field.
  DkimWaiting,
  DkimWaitingOk,
  DmarcOk,
  DmarcMissing,
  DmarcMany,
  TlsOn,
  TlsOff,
  RelayPtr,
  RelaySpfOk,
  RelaySpfMissing,
  RelayTls,
};

// Says and text are kept in pairs so Say can find a text by its Says, whatever the order of
// kTexts.
struct SaysText {
  Says says;
  const char* text;  // {field}s filled in by Say
};

// Every text the check prints. A record to publish is written as a zone
// file line; names end in a dot there.
constexpr SaysText kTexts[] = {
    {Says::NoAnswer, "no answer from the DNS server for {question}"},
    {Says::MxOk, "OK: {domain}. MX {record}"},
    {Says::MxMissing, "publish: {domain}. MX 10 {host}."},
    {Says::MxElsewhere, "publish: {domain}. MX 10 {host}. (now: {now})"},
    {Says::AddressMissing, "publish: {host}. A {address}"},
    {Says::PtrOk, "OK: {reverse}. PTR {name}."},
    {Says::PtrMissing, "publish: {reverse}. PTR {host}. (the address's provider sets it)"},
    {Says::PtrElsewhere, "publish: {reverse}. PTR {host}. (now: {now}, not resolving to {address})"},
    {Says::SpfOk, "OK: {term} covers {address}"},
    {Says::SpfMissing, "publish: {domain}. TXT \"v=spf1 ip4:{address} -all\""},
    {Says::SpfNotNamed, "publish: {domain}. TXT {record}{note}"},
    {Says::SpfMany, "publish one record for the {count} v=spf1 records: {domain}. TXT {record}"},
    {Says::SpfGives, " (now: {result})"},
    {Says::DkimOk, "OK: {name}. holds the signing key"},
    {Says::DkimNoKey, "no signing key for {domain}: make one with qzctl mail dkim"},
    {Says::DkimMissing, "publish: {name}. TXT {record}"},
    {Says::DkimOther, "publish: {name}. TXT {record} (now: another key)"},
    {Says::DkimMany, "publish one record for the {count} key records: {name}. TXT {record}"},
    {Says::DkimWaiting, "waiting key {selector}: {line}"},
    {Says::DkimWaitingOk, "OK: {name}. holds it; sign with it: qzctl mail dkim {domain} --activate {selector}"},
    {Says::DmarcOk, "OK: _dmarc.{domain}. TXT {record}"},
    {Says::DmarcMissing, "publish: _dmarc.{domain}. TXT \"v=DMARC1; p=none; rua=mailto:postmaster@{domain}\""},
    {Says::DmarcMany, "keep one of the {count} v=DMARC1 records of _dmarc.{domain}."},
    {Says::TlsOn, "OK: STARTTLS to exchangers that offer it"},
    {Says::TlsOff, "off: mail leaves in clear text; set it up with qzctl mail tls"},
    {Says::RelayPtr, "OK: not checked: mail leaves through the relay {relay}, whose address the receivers see"},
    {Says::RelaySpfOk, "OK: {term} (the relay's senders, not followed)"},
    {Says::RelaySpfMissing,
     "publish: {domain}. TXT \"v=spf1 include:PROVIDER -all\" (mail leaves through the relay {relay}: SPF must "
     "name the relay's senders, with the include: its provider documents)"},
    {Says::RelayTls, "OK: TLS to the relay {relay}, its certificate and name verified"},
};

// Only the count is checked; Say dereferences its find_if result, so every Says value must have an
// entry.
static_assert(std::size(kTexts) == static_cast<std::size_t>(Says::RelayTls) + 1, "a text for every Says");

// Shown in place of this machine's address when it has none.
constexpr const char* kUnknownAddress = "ADDRESS";
// Each round answers the questions the last one raised: an SPF record's
// include: or mx:NAME, that name's exchangers, their addresses; the SPF
// lookup limit bounds the chain at 10 lookups with an mx's names each.
constexpr int kMaxRounds = 24;

using Fields = std::vector<std::pair<std::string_view, std::string>>;

// The text of `says` with its {field}s filled in, in one pass: a value
// (strangers' DNS text among them) is never read for fields itself.
std::string Say(Says says, const Fields& fields) {
  // Each pass copies the text up to the next '{', then replaces "{key}" with the field of that
  // key, or keeps "{key}" as written when no field has it. Values are appended and never scanned,
  // so a TXT record holding "{domain}" is printed as it is. When no '{' is left, open and close
  // are both npos and the rest is copied whole.
  const auto* entry =
      std::find_if(std::begin(kTexts), std::end(kTexts), [&](const SaysText& t) { return t.says == says; });
  std::string text;
  for (std::string_view rest = entry->text;;) {
    const std::size_t open = rest.find('{'), close = rest.find('}', open);
    text += rest.substr(0, open);
    if (open == std::string_view::npos || close == std::string_view::npos) return text;
    const std::string_view key = rest.substr(open + 1, close - open - 1);
    auto field = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == key; });
    text += field != fields.end() ? field->second : std::string(rest.substr(open, close - open + 1));
    rest.remove_prefix(close + 1);
  }
}

// Only ASCII letters change; other bytes are kept as they are.
std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& ch : lower)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return lower;
}

// Bytes outside printable ASCII as \DDD, '"' and '\' escaped: DNS texts
// are strangers' bytes on the operator's terminal.
std::string Escaped(std::string_view text) {
  std::string escaped;
  for (unsigned char ch : text) {
    if (ch == '"' || ch == '\\') {
      escaped += '\\';
      escaped += static_cast<char>(ch);
    } else if (ch < 0x20 || ch > 0x7e) {
      char digits[5];
      std::snprintf(digits, sizeof digits, "\\%03u", ch);
      escaped += digits;
    } else {
      escaped += static_cast<char>(ch);
    }
  }
  return escaped;
}

// Empty parts are kept: "a;;b" gives "a", "" and "b", and an empty text gives one empty part.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    std::size_t end = text.find(separator, at);
    parts.push_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) return parts;
    at = end + 1;
  }
}

// A text of blanks only gives an empty view.
std::string_view Trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The value of `tag` in a DKIM or DMARC tag list ("v=DKIM1; p=..."), or
// nothing. With `first`, only the list's first tag counts.
std::optional<std::string_view> TagValue(std::string_view record, std::string_view tag, bool first = false) {
  // The first part whose trimmed name equals `tag` wins; a part without '=' is passed over, and
  // with `first` the loop stops after the first part whether it matched or not.
  for (std::string_view part : Split(record, ';')) {
    const std::size_t equals = part.find('=');
    if (equals != std::string_view::npos && Trimmed(part.substr(0, equals)) == tag)
      return Trimmed(part.substr(equals + 1));
    if (first) break;
  }
  return std::nullopt;
}

// Keys are compared with all blanks removed, so a p= value split over several strings or broken by
// spaces still matches the local key.
std::string WithoutBlanks(std::string_view text) {
  std::string bare;
  for (char ch : text)
    if (ch != ' ' && ch != '\t' && ch != '\r' && ch != '\n') bare += ch;
  return bare;
}

// Case-insensitive "v=spf1" followed by the end or a space; "v=spf10" and texts shorter than six
// bytes are not SPF records.
bool IsSpfRecord(std::string_view text) {
  return Lower(text.substr(0, 6)) == "v=spf1" && (text.size() == 6 || text[6] == ' ');
}

// Addresses here are in network byte order (s_addr), so ntohl is needed before taking the top
// octet.
bool IsLoopback(std::uint32_t address) { return (ntohl(address) >> 24) == 127; }

// Length 0 gives mask 0, which matches every address and avoids a 32-bit shift; length 24 gives
// mask 0xFFFFFF00.
bool InNetwork(std::uint32_t address, std::uint32_t network, int length) {
  const std::uint32_t mask = length == 0 ? 0 : ~std::uint32_t{0} << (32 - length);
  return (ntohl(address) & mask) == (ntohl(network) & mask);
}

// Record {10, "mx.example.org"} prints as "10 mx.example.org.".
std::string MxText(const MxRecord& record) { return std::to_string(record.preference) + " " + record.exchange + "."; }

std::string Joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : std::string(separator)) + part;
  return text;
}

// Declared ahead because SpfAnswers holds a reference to it and its methods, defined after
// Judgement, call its lookups.
class Judgement;

// The answers of a Judgement as the SPF evaluator asks them: what it lacks
// is a question for the next round (and NoAnswer now, a temperror that the
// next round's judgement no longer has). The domain's TXT is the one record
// under judgement. An MX answer asks its exchangers' addresses at once, so
// they come in one round.
class SpfAnswers final : public AuthDns {
 public:
  // `domain` is compared against canonical names in Txt, so it must already be canonical, as
  // Domain() is after RunDnsCheck.
  SpfAnswers(Judgement& judgement, std::string domain, std::string record)
      : m_judgement(judgement), m_domain(std::move(domain)), m_record(std::move(record)) {}
  // Each answer comes from the Judgement's gathered DNS; a missing one is queued as a question for
  // the next round.
  DnsAnswer<std::string> Txt(const std::string& name) override;
  DnsAnswer<IpAddress> Addresses(const std::string& name, bool v6) override;
  DnsAnswer<MxRecord> Mx(const std::string& name) override;
  DnsAnswer<std::string> Ptr(const IpAddress& address) override;

 private:
  // Borrowed: the SpfAnswers is made on the stack inside EvaluateSpf and used only during that
  // evaluation.
  Judgement& m_judgement;
  std::string m_domain;
  // The single candidate record that Txt gives for the domain.
  std::string m_record;
};

// Judges one domain's records; questions it cannot answer from the input
// are collected in `unasked`.
class Judgement {
 public:
  // Asking A(host) here queues that question in the first round. The machine's addresses are the
  // host name's A records once found, or the interface addresses; the first non-loopback one is
  // chosen, else the first, else none, shown as "ADDRESS".
  explicit Judgement(const DnsCheckInput& input) : m_input(input) {
    const DnsAnswer<std::uint32_t>& host = A(input.hostName);
    m_machine = host.status == AnswerStatus::Found ? host.records : input.ownAddresses;
    auto outside = std::find_if(m_machine.begin(), m_machine.end(), [](std::uint32_t a) { return !IsLoopback(a); });
    if (outside != m_machine.end())
      m_address = *outside;
    else if (!m_machine.empty())
      m_address = m_machine.front();
    m_addressText = m_address ? FormatIPv4(*m_address) : kUnknownAddress;
  }

  // The lines' order is fixed, since the verdict reads them by index: 0 MX, 1 PTR, 2 SPF, 3 DKIM.
  // Ready needs MX and PTR and either SPF or DKIM; DMARC and TLS are reported but never block.
  DnsCheckReport Report() {
    DnsCheckReport report;
    report.lines = {MxLine(), PtrLine(), SpfLine(), DkimLine(), DmarcLine(), TlsLine()};
    report.ok = report.lines[0].ok && report.lines[1].ok && (report.lines[2].ok || report.lines[3].ok);
    // Keys that wait for their record: a line each, which the verdict leaves out.
    for (const DkimPublicKey& key : m_input.waitingDkim) report.lines.push_back(WaitingDkimLine(key));
    // Only this judgement's questions are handed out; each round builds a new Judgement, so
    // nothing carries over but the answers.
    report.unasked = std::move(m_unasked);
    return report;
  }

 private:
  friend class SpfAnswers;

  const std::string& Domain() const { return m_input.domain; }
  const std::string& Host() const { return m_input.hostName; }

  // A found answer is returned by reference into the input maps. Otherwise the question is
  // recorded once, even when several lines ask it, and one shared empty answer is returned.
  template <class Record, class Key>
  const DnsAnswer<Record>& Find(const std::map<Key, DnsAnswer<Record>>& answers, const Key& key, DnsQuestion question) {
    static const DnsAnswer<Record> kUnanswered;
    auto found = answers.find(key);
    if (found != answers.end()) return found->second;
    if (std::find(m_unasked.begin(), m_unasked.end(), question) == m_unasked.end())
      m_unasked.push_back(std::move(question));
    return kUnanswered;
  }
  const DnsAnswer<MxRecord>& Mx(const std::string& name) {
    // Keys are canonical, so "Example.ORG." and "example.org" share one answer and one question.
    std::string key = CanonicalName(name);
    return Find(m_input.dns.mx, key, {RecordType::Mx, key});
  }
  const DnsAnswer<std::uint32_t>& A(const std::string& name) {
    std::string key = CanonicalName(name);
    return Find(m_input.dns.a, key, {RecordType::A, key});
  }
  const DnsAnswer<std::string>& Ptr(std::uint32_t address) {
    // PTR questions are keyed by address alone, with an empty name.
    return Find(m_input.dns.ptr, address, {RecordType::Ptr, "", address});
  }
  const DnsAnswer<std::string>& Txt(const std::string& name) {
    std::string key = CanonicalName(name);
    return Find(m_input.dns.txt, key, {RecordType::Txt, key});
  }

  // Whether `name` resolves to `address` (within `length` bits).
  bool Resolves(const std::string& name, std::uint32_t address, int length = 32) {
    // An empty name resolves to nothing without a question being queued.
    if (CanonicalName(name).empty()) return false;
    const DnsAnswer<std::uint32_t>& answer = A(name);
    return std::any_of(answer.records.begin(), answer.records.end(),
                       [&](std::uint32_t a) { return InNetwork(a, address, length); });
  }

  static CheckLine Line(CheckItem item, bool ok, std::string text) { return CheckLine{item, ok, std::move(text)}; }
  static CheckLine Unanswered(CheckItem item, const std::string& question) {
    return Line(item, false, Say(Says::NoAnswer, {{"question", question}}));
  }

  // An unanswered MX query gives a NoAnswer line. Otherwise the first exchanger that names this
  // machine passes; if none does, the present records are listed, e.g. "publish: d. MX 10 host.
  // (now: 10 mx.other.net.)", and an answer with no records gives MxMissing.
  CheckLine MxLine() {
    const DnsAnswer<MxRecord>& mx = Mx(Domain());
    if (mx.status == AnswerStatus::NoAnswer) return Unanswered(CheckItem::Mx, Domain() + ". MX");
    std::vector<std::string> now;
    for (const MxRecord& record : mx.records) {
      if (NamesThisMachine(record.exchange))
        return Line(CheckItem::Mx, true, Say(Says::MxOk, {{"domain", Domain()}, {"record", MxText(record)}}));
      now.push_back(MxText(record));
    }
    return Line(CheckItem::Mx, false,
                Say(now.empty() ? Says::MxMissing : Says::MxElsewhere,
                    {{"domain", Domain()}, {"host", Host()}, {"now", Joined(now, ", ")}}));
  }

  // Passes on an equal canonical name, or when the exchanger's A records hold any machine address;
  // each exchanger tried queues its own A question.
  bool NamesThisMachine(const std::string& exchange) {
    if (CanonicalName(exchange) == CanonicalName(Host())) return true;
    return std::any_of(m_machine.begin(), m_machine.end(), [&](std::uint32_t a) { return Resolves(exchange, a); });
  }

  // With a relay the line passes without asking anything. A host name without A records is still
  // checked: the A line to publish is kept and the PTR result joins it, so the line fails even
  // when the PTR is right.
  CheckLine PtrLine() {
    if (!m_input.relayHost.empty())
      return Line(CheckItem::Ptr, true, Say(Says::RelayPtr, {{"relay", m_input.relayHost}}));
    const DnsAnswer<std::uint32_t>& host = A(Host());
    if (host.status == AnswerStatus::NoAnswer) return Unanswered(CheckItem::Ptr, Host() + ". A");
    std::vector<std::string> publish;
    if (host.status != AnswerStatus::Found)
      publish.push_back(Say(Says::AddressMissing, {{"host", Host()}, {"address", m_addressText}}));
    // Reached only when the host has no A record and no interface address was found.
    if (!m_address) return Line(CheckItem::Ptr, false, Joined(publish, "; "));
    const std::string reverse = ReverseName(*m_address);
    const DnsAnswer<std::string>& ptr = Ptr(*m_address);
    if (ptr.status == AnswerStatus::NoAnswer) {
      publish.push_back(Say(Says::NoAnswer, {{"question", reverse + ". PTR"}}));
      return Line(CheckItem::Ptr, false, Joined(publish, "; "));
    }
    std::vector<std::string> now;
    for (const std::string& name : ptr.records) {
      // A PTR name counts only when its own A records lead back to the same address.
      if (Resolves(name, *m_address)) {
        if (!publish.empty()) return Line(CheckItem::Ptr, false, Joined(publish, "; "));
        return Line(CheckItem::Ptr, true, Say(Says::PtrOk, {{"reverse", reverse}, {"name", name}}));
      }
      now.push_back(name + ".");
    }
    const Fields fields{{"reverse", reverse}, {"host", Host()}, {"now", Joined(now, ", ")}, {"address", m_addressText}};
    publish.push_back(Say(now.empty() ? Says::PtrMissing : Says::PtrElsewhere, fields));
    return Line(CheckItem::Ptr, false, Joined(publish, "; "));
  }

  // `record` with this machine's address as its first mechanism.
  std::string WithOwnAddress(std::string_view record) const {
    return "v=spf1 ip4:" + m_addressText + std::string(record.substr(6));
  }

  // The receivers' evaluation (spf.h) of `record` alone, as if it were
  // the domain's only one, for this machine's address.
  SpfVerdict EvaluateSpf(const std::string& record) {
    // Dereferences m_address, so callers call this only when an address is known; the domain's TXT
    // answer is replaced by `record` alone, and the sender given is postmaster at the domain.
    SpfAnswers dns(*this, Domain(), record);
    std::uint32_t address = *m_address;
    return CheckHost(dns, IpAddress::V4(address), Domain(), "postmaster@" + Domain(), Host());
  }

  // SPF records are picked from the domain's TXT by IsSpfRecord. With a relay, zero records or
  // exactly one go to the relay check; several fall through to the plain path.
  CheckLine SpfLine() {
    const DnsAnswer<std::string>& txt = Txt(Domain());
    if (txt.status == AnswerStatus::NoAnswer) return Unanswered(CheckItem::Spf, Domain() + ". TXT");
    std::vector<std::string> records;
    for (const std::string& text : txt.records)
      if (IsSpfRecord(text)) records.push_back(text);
    if (records.empty() && !m_input.relayHost.empty()) return RelaySpfLine("v=spf1");
    if (records.empty())
      return Line(CheckItem::Spf, false, Say(Says::SpfMissing, {{"domain", Domain()}, {"address", m_addressText}}));
    if (!m_input.relayHost.empty() && records.size() == 1) return RelaySpfLine(records.front());
    std::vector<SpfVerdict> verdicts;
    for (const std::string& record : records)
      verdicts.push_back(m_address ? EvaluateSpf(record) : SpfVerdict{SpfResult::Neutral, Domain(), {}});
    // Several records never pass: the one that passes alone is proposed, or else the first with
    // this machine's address added.
    if (records.size() > 1) {
      auto named = std::find_if(verdicts.begin(), verdicts.end(),
                                [](const SpfVerdict& v) { return v.result == SpfResult::Pass; });
      const std::string keep = named != verdicts.end() ? records[static_cast<std::size_t>(named - verdicts.begin())]
                                                       : WithOwnAddress(records.front());
      return Line(CheckItem::Spf, false,
                  Say(Says::SpfMany,
                      {{"count", std::to_string(records.size())}, {"domain", Domain()}, {"record", ZoneTxt(keep)}}));
    }
    const SpfVerdict& verdict = verdicts.front();
    if (verdict.result == SpfResult::Pass)
      return Line(CheckItem::Spf, true,
                  Say(Says::SpfOk, {{"term", Escaped(verdict.term)}, {"address", m_addressText}}));
    // Only temperror and permerror add "(now: ...)" to the proposal; a fail, softfail or neutral
    // is shown with none.
    const bool error = verdict.result == SpfResult::TempError || verdict.result == SpfResult::PermError;
    const std::string note = error ? Say(Says::SpfGives, {{"result", ToString(verdict.result)}}) : "";
    return Line(CheckItem::Spf, false,
                Say(Says::SpfNotNamed,
                    {{"domain", Domain()}, {"record", ZoneTxt(WithOwnAddress(records.front()))}, {"note", note}}));
  }

  CheckLine DkimLine() {
    if (!m_input.dkim) return Line(CheckItem::Dkim, false, Say(Says::DkimNoKey, {{"domain", Domain()}}));
    return KeyLine(*m_input.dkim);
  }

  // The ok flag of KeyLine is kept; an ok text is swapped for the activation hint, then every text
  // is prefixed with the selector.
  CheckLine WaitingDkimLine(const DkimPublicKey& waiting) {
    CheckLine line = KeyLine(waiting);
    const std::string name = CanonicalName(waiting.selector + "._domainkey." + Domain());
    const Fields fields{{"name", name}, {"domain", Domain()}, {"selector", waiting.selector}};
    if (line.ok) line.text = Say(Says::DkimWaitingOk, fields);
    line.text = Say(Says::DkimWaiting, {{"selector", waiting.selector}, {"line", line.text}});
    return line;
  }

  // Whether the record of `dkim`'s selector holds its key.
  CheckLine KeyLine(const DkimPublicKey& dkim) {
    // The record name is selector._domainkey.domain, e.g. "s1._domainkey.example.org".
    const std::string name = CanonicalName(dkim.selector + "._domainkey." + Domain());
    const DnsAnswer<std::string>& txt = Txt(name);
    if (txt.status == AnswerStatus::NoAnswer) return Unanswered(CheckItem::Dkim, name + ". TXT");
    const std::string key = WithoutBlanks(dkim.publicKeyBase64);
    std::vector<std::string> published;
    for (const std::string& text : txt.records)
      if (std::optional<std::string_view> p = TagValue(text, "p")) published.push_back(WithoutBlanks(*p));
    const Fields fields{
        {"name", name}, {"record", ZoneTxt("v=DKIM1; k=rsa; p=" + key)}, {"count", std::to_string(published.size())}};
    if (published.size() > 1) return Line(CheckItem::Dkim, false, Say(Says::DkimMany, fields));
    if (published.empty()) return Line(CheckItem::Dkim, false, Say(Says::DkimMissing, fields));
    if (published.front() != key) return Line(CheckItem::Dkim, false, Say(Says::DkimOther, fields));
    return Line(CheckItem::Dkim, true, Say(Says::DkimOk, fields));
  }

  CheckLine DmarcLine() {
    const DnsAnswer<std::string>& txt = Txt("_dmarc." + Domain());
    if (txt.status == AnswerStatus::NoAnswer) return Unanswered(CheckItem::Dmarc, "_dmarc." + Domain() + ". TXT");
    std::vector<std::string> records;
    // Only records whose first tag is exactly "v=DMARC1" count; a record starting with another tag
    // is ignored.
    for (const std::string& text : txt.records)
      if (TagValue(text, "v", true) == "DMARC1") records.push_back(text);
    const Fields fields{{"domain", Domain()},
                        {"count", std::to_string(records.size())},
                        {"record", records.empty() ? "" : ZoneTxt(records.front())}};
    if (records.empty()) return Line(CheckItem::Dmarc, false, Say(Says::DmarcMissing, fields));
    // With several DMARC records none is proposed; the operator keeps one.
    if (records.size() > 1) return Line(CheckItem::Dmarc, false, Say(Says::DmarcMany, fields));
    return Line(CheckItem::Dmarc, true, Say(Says::DmarcOk, fields));
  }

  // Through a relay the receivers see the relay's addresses: the record
  // must include the provider's, which is not followed here.
  CheckLine RelaySpfLine(std::string_view record) const {
    // Terms after "v=spf1" are split on spaces; an include: with no qualifier or with '+' passes,
    // while "-include:" or "~include:" does not. Empty terms from double spaces are simply passed
    // over.
    for (std::string_view term : Split(record.substr(6), ' ')) {
      std::string_view body = term;
      if (!body.empty() && (body.front() == '+')) body.remove_prefix(1);
      if (Lower(body).starts_with("include:"))
        return Line(CheckItem::Spf, true, Say(Says::RelaySpfOk, {{"term", Escaped(term)}}));
    }
    return Line(CheckItem::Spf, false,
                Say(Says::RelaySpfMissing, {{"domain", Domain()}, {"relay", m_input.relayHost}}));
  }

  CheckLine TlsLine() const {
    // With a relay set, the line passes without looking at outboundTls.
    if (!m_input.relayHost.empty())
      return Line(CheckItem::Tls, true, Say(Says::RelayTls, {{"relay", m_input.relayHost}}));
    return Line(CheckItem::Tls, m_input.outboundTls, Say(m_input.outboundTls ? Says::TlsOn : Says::TlsOff, {}));
  }

  // Borrowed: a Judgement must not outlive its input, which JudgeDnsRecords keeps by making it a
  // temporary.
  const DnsCheckInput& m_input;
  std::vector<std::uint32_t> m_machine;    // this machine's addresses
  std::optional<std::uint32_t> m_address;  // the one that records name
  std::string m_addressText;
  // Questions in first-asked order, without duplicates.
  std::vector<DnsQuestion> m_unasked;
};

DnsAnswer<std::string> SpfAnswers::Txt(const std::string& name) {
  // Other SPF records of the domain stay out of the evaluation, so several records do not make the
  // evaluator fail.
  if (CanonicalName(name) == m_domain) return DnsAnswer<std::string>{AnswerStatus::Found, {m_record}};
  return m_judgement.Txt(name);
}

DnsAnswer<IpAddress> SpfAnswers::Addresses(const std::string& name, bool v6) {
  DnsAnswer<IpAddress> answer;
  // The default NoRecord makes a v6 question resolve without a question being queued.
  answer.status = AnswerStatus::NoRecord;  // this machine's address is IPv4: AAAA is never asked
  if (v6) return answer;
  const DnsAnswer<std::uint32_t>& found = m_judgement.A(name);
  answer.status = found.status;
  for (std::uint32_t address : found.records) answer.records.push_back(IpAddress::V4(address));
  return answer;
}

DnsAnswer<MxRecord> SpfAnswers::Mx(const std::string& name) {
  const DnsAnswer<MxRecord>& found = m_judgement.Mx(name);
  // The answers are dropped; the calls only queue the exchangers' A questions as soon as the MX
  // answer is known.
  for (const MxRecord& record : found.records) m_judgement.A(record.exchange);
  return found;
}

DnsAnswer<std::string> SpfAnswers::Ptr(const IpAddress& address) {
  // An IPv6 address gets a default answer and no question.
  if (address.v6) return {};
  std::uint32_t v4 = 0;
  std::memcpy(&v4, address.bytes.data(), 4);
  return m_judgement.Ptr(v4);
}

// Each answer is stored under the question's own key, replacing any earlier answer for that key;
// names are already canonical because Find built the questions.
void Ask(const DnsQuestion& question, RecordQuery& query, DnsAnswers& dns) {
  switch (question.type) {
    case RecordType::A:
      dns.a[question.name] = query.A(question.name);
      break;
    case RecordType::Ptr:
      dns.ptr[question.address] = query.Ptr(question.address);
      break;
    case RecordType::Txt:
      dns.txt[question.name] = query.Txt(question.name);
      break;
    case RecordType::Mx:
      dns.mx[question.name] = query.Mx(question.name);
      break;
  }
}

}  // namespace

// Tls and any value outside the enum both end at the final return.
const char* ItemName(CheckItem item) {
  switch (item) {
    case CheckItem::Mx:
      return "mx";
    case CheckItem::Ptr:
      return "ptr";
    case CheckItem::Spf:
      return "spf";
    case CheckItem::Dkim:
      return "dkim";
    case CheckItem::Dmarc:
      return "dmarc";
    case CheckItem::Tls:
      break;
  }
  return "tls";
}

// Sends no queries: it reads only `input`, and every gap becomes an unasked question.
DnsCheckReport JudgeDnsRecords(const DnsCheckInput& input) { return Judgement(input).Report(); }

// Each round judges from scratch with everything gathered so far and asks what it still lacks:
// first the domain's MX and TXT and the host's A, then the exchangers' A, then names reached
// through include: and mx:. `input` is a copy, so its answers grow only here.
DnsCheckReport CheckDnsRecords(DnsCheckInput input, RecordQuery& query) {
  for (int round = 0; round < kMaxRounds; ++round) {
    DnsCheckReport report = JudgeDnsRecords(input);
    if (report.unasked.empty()) return report;
    for (const DnsQuestion& question : report.unasked) Ask(question, query, input.dns);
  }
  // After kMaxRounds one last judgement is made, whose lines may still read as unanswered.
  return JudgeDnsRecords(input);
}

namespace {

// Texts that are not IPv4 are skipped; the kept values are in network byte order, as everywhere in
// the judgement.
std::vector<std::uint32_t> AddressesOf(const HostIdentity& identity) {
  std::vector<std::uint32_t> addresses;
  for (const std::string& text : identity.addresses) {
    in_addr address{};
    if (!text.empty() && ::inet_pton(AF_INET, text.c_str(), &address) == 1) addresses.push_back(address.s_addr);
  }
  return addresses;
}

// The relay host that zelkomail would use, "host:port"; "" for none (or
// settings it would refuse, which the check does not judge).
std::string RelayHostOf(const std::string& workingFolder) {
  // Read as zelkomail reads it, environment variables included; an unreadable or refused file
  // gives no relay.
  const SettingsFile file = ReadSettingsFile(workingFolder + "/" + kSettingsFileName);
  if (!file.error.empty()) return {};
  const LimitsReading reading = LimitsFromSettings(file);
  if (!reading.limits || !reading.limits->relay.InUse()) return {};
  return reading.limits->relay.host + ":" + std::to_string(reading.limits->relay.port);
}

std::string Upper(const char* text) {
  std::string upper(text);
  for (char& ch : upper)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return upper;
}

}  // namespace

// Both names are checked before any file or network access. The host name comes from the argument
// or from the machine's discovered identity, and the DKIM keys, TLS and relay are read from the
// working folder before the DNS server is found and the rounds are run.
DnsCheckRun RunDnsCheck(const std::string& workingFolder, const std::string& domain, const std::string& hostName) {
  DnsCheckRun run;
  if (!IsCheckableName(domain)) {
    run.failure = DnsCheckFailure::BadDomain;
    return run;
  }
  if (!hostName.empty() && !IsCheckableName(hostName)) {
    run.failure = DnsCheckFailure::BadHostName;
    return run;
  }
  DnsCheckInput& input = run.input;
  input.domain = CanonicalName(domain);
  const HostIdentity identity = DiscoverHostIdentity();
  input.hostName = CanonicalName(hostName.empty() ? identity.hostName : hostName);
  input.ownAddresses = AddressesOf(identity);
  if (input.hostName.empty()) {
    run.failure = DnsCheckFailure::NoHostName;
    return run;
  }
  // The active key of the domain goes to the DKIM line; waiting keys of the same domain each get a
  // line of their own.
  if (std::optional<DkimKeyInfo> key = DkimKeyFor(workingFolder, input.domain))
    input.dkim = DkimPublicKey{key->selector, key->publicKeyBase64};
  for (const DkimKeyInfo& key : ListDkimKeys(workingFolder))
    if (key.waiting && key.domain == input.domain)
      input.waitingDkim.push_back(DkimPublicKey{key.selector, key.publicKeyBase64});
  input.outboundTls = TlsIsSetUp(workingFolder);
  input.relayHost = RelayHostOf(workingFolder);

  std::atomic<std::uint16_t> noQueries{1};  // ReadDnsServer asks nothing
  run.dnsServer = ReadDnsServer(MxLookupSettings{workingFolder, noQueries});
  std::optional<std::uint32_t> address = DnsServerAddress(run.dnsServer);
  if (!address) {
    run.failure = DnsCheckFailure::DnsServerUnresolved;
    return run;
  }
  std::optional<RecordQuery> query = RecordQuery::Open(*address, kDnsPort);
  if (!query) {
    run.failure = DnsCheckFailure::NoResolver;
    return run;
  }
  // `input` is copied into CheckDnsRecords, so run.input keeps no gathered answers.
  run.report = CheckDnsRecords(input, *query);
  return run;
}

// The report is printed as text, one line per check, names uppercased and padded to six columns:
// "MX", for example, prints as "MX" followed by five spaces before its text.
std::string DnsCheckText(const DnsCheckRun& run) {
  std::string text =
      "Mail records of " + run.input.domain + " for " + run.input.hostName + ", as " + run.dnsServer + " answers:\n";
  if (!run.input.relayHost.empty())
    text += "Mail leaves through the relay " + run.input.relayHost +
            ": SPF must name the relay's senders (an include: of its provider); PTR is the relay's.\n";
  for (const CheckLine& line : run.report.lines) {
    std::string name = Upper(ItemName(line.item));
    name.resize(std::max<std::size_t>(name.size(), 6), ' ');
    text += name + " " + line.text + "\n";
  }
  text += run.report.ok ? "Ready: MX, PTR and SPF or DKIM are right.\n"
                        : "Not ready: MX, PTR and SPF or DKIM must be right.\n";
  return text;
}

// Removes one trailing dot and lowers ASCII letters: "Example.ORG." gives "example.org" and "."
// gives "".
std::string CanonicalName(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  return Lower(name);
}

// Up to 253 bytes without the final dot, labels of 1 to 63 letters, digits, '-' or '_', none
// starting or ending with '-'; "a..b" fails on its empty label.
bool IsCheckableName(const std::string& name) {
  std::string_view bare(name);
  if (!bare.empty() && bare.back() == '.') bare.remove_suffix(1);
  if (bare.empty() || bare.size() > 253) return false;
  for (std::string_view label : Split(bare, '.')) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char ch : label)
      if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_'))
        return false;
  }
  return true;
}

std::string ZoneTxt(const std::string& text) {
  // A character-string holds 255 bytes, counted before escaping.
  constexpr std::size_t kStringBytes = 255;
  // An empty text still needs one empty string.
  if (text.empty()) return "\"\"";
  std::string zone;
  // Cut before escaping, since escapes lengthen the text: 400 bytes give strings of 255 and 145,
  // joined by a space.
  for (std::size_t at = 0; at < text.size(); at += kStringBytes) {
    if (at > 0) zone += ' ';
    zone += "\"" + Escaped(std::string_view(text).substr(at, kStringBytes)) + "\"";
  }
  return zone;
}

}  // namespace zelko::mail
