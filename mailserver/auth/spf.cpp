// The SPF evaluator; see spf.h.
#include "mailserver/auth/spf.h"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/decimal.h"

namespace zelko::mail {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

// Splits at every separator and keeps empty parts: "a..b" gives "a", "", "b"; a trailing separator
// gives a final ""; empty text gives one empty part.
std::vector<std::string_view> Split(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find_first_of(separators, at);
    if (end == std::string_view::npos) end = text.size();
    parts.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

enum class Mechanism { All, Include, A, Mx, Ptr, Ip4, Ip6, Exists };

struct Term {
  // The qualifier is '+' when none is written, and the cidr lengths stay at the full 32 and 128
  // bits unless a "/n" sets them.
  char qualifier = '+';
  Mechanism mechanism = Mechanism::All;
  std::string text;    // as the record has it
  std::string target;  // the expanded domain of the term (or the current domain)
  IpAddress network;   // ip4, ip6
  int length4 = 32;
  int length6 = 128;
};

struct Record {
  std::vector<Term> terms;
  // redirect holds the expanded target domain; redirectText holds the modifier as written, which
  // is reported as the deciding term.
  std::optional<std::string> redirect;  // expanded
  std::string redirectText;
};

// The macro letters of a domain in a term and what they stand for.
struct MacroValues {
  // domain is set anew for each record evaluated; the rest come once from the client and the
  // sender.
  std::string sender, local, senderDomain, domain, ip, helo;
  bool v6 = false;
};

// One macro-expand ("%{d}", "%{ir}.", "%{l1r-}"), `at` on its "{"; the
// expansion, or nothing for a bad one.
std::optional<std::string> ExpandMacro(std::string_view text, std::size_t& at, const MacroValues& values) {
  // "{}" or a missing "}" is bad; on success `at` moves past the "}", so the caller goes on with
  // the next character.
  const std::size_t close = text.find('}', at);
  if (close == std::string_view::npos || close == at + 1) return std::nullopt;
  std::string_view body = text.substr(at + 1, close - at - 1);
  at = close + 1;
  std::string value;
  // The letter is read case-blind by setting bit 0x20; p always expands to "unknown", and v to
  // "ip6" or "in-addr" by the client's family.
  switch (static_cast<char>(body.front() | 0x20)) {
    case 's':
      value = values.sender;
      break;
    case 'l':
      value = values.local;
      break;
    case 'o':
      value = values.senderDomain;
      break;
    case 'd':
      value = values.domain;
      break;
    case 'i':
      value = values.ip;
      break;
    case 'p':
      value = "unknown";
      break;
    case 'v':
      value = values.v6 ? "ip6" : "in-addr";
      break;
    case 'h':
      value = values.helo;
      break;
    default:
      return std::nullopt;  // c, r, t belong to exp= only
  }
  body.remove_prefix(1);
  std::size_t keep = 0;
  std::size_t digits = 0;
  while (digits < body.size() && IsDigit(body[digits])) ++digits;
  if (digits > 0) {
    // The count is read with ParseDecimal bounded to 1 through 128; when it yields no value, the
    // macro is bad.
    std::optional<long long> count = ParseDecimal(body.substr(0, digits), 1, 128);
    if (!count) return std::nullopt;
    keep = static_cast<std::size_t>(*count);
  }
  body.remove_prefix(digits);
  bool reverse = false;
  if (!body.empty() && (body.front() == 'r' || body.front() == 'R')) {
    reverse = true;
    body.remove_prefix(1);
  }
  std::string delimiters(body);
  if (delimiters.find_first_not_of(".-+,/_=") != std::string::npos) return std::nullopt;
  // With no delimiter given, the value splits at dots; whatever the delimiters, the parts are
  // joined again with dots.
  if (delimiters.empty()) delimiters = ".";
  std::vector<std::string_view> parts = Split(value, delimiters);
  if (reverse) std::reverse(parts.begin(), parts.end());
  if (keep > 0 && parts.size() > keep) parts.erase(parts.begin(), parts.end() - static_cast<std::ptrdiff_t>(keep));
  std::string joined;
  for (std::string_view part : parts) joined += (joined.empty() ? "" : ".") + std::string(part);
  return joined;
}

// A term's domain with its macros expanded, cut from the left to 253
// characters at a dot; nothing when it is not one.
std::optional<std::string> ExpandTargetDomain(std::string_view text, const MacroValues& values) {
  std::string out;
  // Bytes outside visible ASCII stop the expansion. "%%", "%_" and "%-" give "%", a space and
  // "%20"; any other "%" must start a macro.
  for (std::size_t at = 0; at < text.size();) {
    const char c = text[at];
    if (c != '%') {
      if (c < 0x21 || c > 0x7e) return std::nullopt;
      out += c;
      ++at;
      continue;
    }
    if (at + 1 >= text.size()) return std::nullopt;
    const char next = text[at + 1];
    if (next == '%')
      out += '%';
    else if (next == '_')
      out += ' ';
    else if (next == '-')
      out += "%20";
    if (next == '%' || next == '_' || next == '-') {
      at += 2;
      continue;
    }
    if (next != '{') return std::nullopt;
    // ExpandMacro expects `at` on the "{".
    ++at;
    std::optional<std::string> expanded = ExpandMacro(text, at, values);
    if (!expanded) return std::nullopt;
    out += *expanded;
  }
  if (!out.empty() && out.back() == '.') out.pop_back();
  // A result over 253 characters loses whole labels from the left until it fits; a single
  // over-long label with no dot left makes the term bad.
  while (out.size() > 253) {
    const std::size_t dot = out.find('.');
    if (dot == std::string::npos) return std::nullopt;
    out.erase(0, dot + 1);
  }
  // An empty name, an empty label or a leading dot left after the cut is refused.
  if (out.empty() || out.find("..") != std::string::npos || out.front() == '.') return std::nullopt;
  return out;
}

// "/24", "//64", "/24//64" after a mechanism's domain.
bool ReadCidr(std::string_view cidr, Term& term) {
  // "/24" sets the IPv4 length, "//64" only the IPv6 one, and "/24//64" both; a lone "/" fails the
  // size check, and text not starting with "/" fails.
  if (cidr.empty()) return true;
  if (cidr.front() != '/') return false;
  const std::size_t dual = cidr.find("//");
  std::string_view four = cidr.substr(0, dual);
  std::string_view six = dual == std::string_view::npos ? std::string_view() : cidr.substr(dual + 2);
  if (!four.empty()) {
    std::optional<long long> length = ParseDecimal(four.substr(1), 0, 32);
    if (!length || four.size() < 2) return false;
    term.length4 = static_cast<int>(*length);
  }
  if (dual != std::string_view::npos) {
    std::optional<long long> length = ParseDecimal(six, 0, 128);
    if (!length) return false;
    term.length6 = static_cast<int>(*length);
  }
  return true;
}

// ip4:NETWORK[/n], ip6:NETWORK[/n].
bool ReadNetwork(std::string_view argument, bool six, Term& term) {
  // The network before any "/" must parse as the family the mechanism names, so "ip4:2001:db8::"
  // fails; a "/n" sets only that family's length, 0 to 32 or 0 to 128.
  const std::size_t slash = argument.find('/');
  const std::string text(argument.substr(0, slash));
  if (six) {
    std::array<unsigned char, 16> bytes{};
    if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return false;
    term.network = IpAddress::V6(bytes);
  } else {
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
    term.network = IpAddress::V4(address.s_addr);
  }
  if (slash == std::string_view::npos) return true;
  std::optional<long long> length = ParseDecimal(argument.substr(slash + 1), 0, six ? 128 : 32);
  if (!length) return false;
  (six ? term.length6 : term.length4) = static_cast<int>(*length);
  return true;
}

struct MechanismName {
  const char* name;
  Mechanism mechanism;
  // needsTarget makes ":domain" compulsory and takesTarget allows it; ip4 and ip6 read their
  // argument apart from these flags.
  bool needsTarget;  // a domain must follow ":"
  bool takesTarget;
};

constexpr MechanismName kMechanisms[] = {
    {"all", Mechanism::All, false, false}, {"include", Mechanism::Include, true, true},
    {"a", Mechanism::A, false, true},      {"mx", Mechanism::Mx, false, true},
    {"ptr", Mechanism::Ptr, false, true},  {"ip4", Mechanism::Ip4, true, false},
    {"ip6", Mechanism::Ip6, true, false},  {"exists", Mechanism::Exists, true, true},
};

// One mechanism term; false when it is not one (a permerror).
bool ReadMechanism(std::string_view text, const MacroValues& values, Term& term) {
  // term.text keeps the qualifier as written, for reporting the deciding term.
  term.text = std::string(text);
  if (!text.empty() && std::string_view("+-~?").find(text.front()) != std::string_view::npos) {
    term.qualifier = text.front();
    text.remove_prefix(1);
  }
  // npos is the largest size_t, so the minimum is whichever of ":" or "/" comes first, or npos
  // when neither does.
  const std::size_t nameEnd = std::min(text.find(':'), text.find('/'));
  const std::string name = Lower(text.substr(0, nameEnd));
  const auto* found = std::find_if(std::begin(kMechanisms), std::end(kMechanisms),
                                   [&](const MechanismName& m) { return name == m.name; });
  // An unknown mechanism name makes the whole record a permerror.
  if (found == std::end(kMechanisms)) return false;
  term.mechanism = found->mechanism;
  std::string_view rest = nameEnd == std::string_view::npos ? std::string_view() : text.substr(nameEnd);
  if (found->mechanism == Mechanism::Ip4 || found->mechanism == Mechanism::Ip6) {
    return rest.size() > 1 && rest.front() == ':' &&
           ReadNetwork(rest.substr(1), found->mechanism == Mechanism::Ip6, term);
  }
  // Without ":domain" the term applies to the domain whose record is being read.
  term.target = values.domain;
  if (!rest.empty() && rest.front() == ':') {
    if (!found->takesTarget) return false;
    rest.remove_prefix(1);
    // The domain ends where a cidr-length begins: the last "/" that
    // is followed by digits only (or "//digits").
    std::size_t cidr = rest.size();
    // Only a and mx take cidr lengths after a domain. The first "/" whose tail is all slashes and
    // digits is taken, and every later "/" would qualify as well, so for "a:ex/ample.com/24" the
    // domain is "ex/ample.com" and the cidr is "/24".
    if (found->mechanism == Mechanism::A || found->mechanism == Mechanism::Mx) {
      for (std::size_t slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/', slash + 1)) {
        std::string_view tail = rest.substr(slash);
        if (tail.find_first_not_of("/0123456789") == std::string_view::npos) {
          cidr = slash;
          break;
        }
      }
    }
    std::optional<std::string> target = ExpandTargetDomain(rest.substr(0, cidr), values);
    if (!target) return false;
    term.target = LowerName(*target);
    rest = rest.substr(cidr);
  } else if (found->needsTarget) {
    return false;
  }
  // For the other mechanisms nothing may follow the domain, so "all/24" or "ptr/24" is a syntax
  // error.
  if (found->mechanism == Mechanism::A || found->mechanism == Mechanism::Mx) return ReadCidr(rest, term);
  return rest.empty();
}

// The whole record; nothing on a syntax error.
std::optional<Record> ReadRecord(std::string_view text, const MacroValues& values) {
  Record record;
  bool exp = false;
  // The first six characters are the "v=spf1" that IsSpfRecord checked; runs of spaces give empty
  // parts, which are skipped.
  for (std::string_view part : Split(text.substr(6), " ")) {
    if (part.empty()) continue;
    const std::size_t equals = part.find('=');
    const std::size_t other = part.find_first_of(":/");
    // A part is a modifier when its "=" comes before any ":" or "/" and its name starts with a
    // letter, so "a:x=y" is read as a mechanism.
    if (equals != std::string_view::npos && (other == std::string_view::npos || equals < other) && equals > 0 &&
        IsAlpha(part.front())) {
      const std::string name = Lower(part.substr(0, equals));
      if (name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_.") != std::string::npos) return std::nullopt;
      // A second redirect or exp is a syntax error; exp's value is never read, and other modifier
      // names are ignored.
      if (name == "redirect") {
        if (record.redirect) return std::nullopt;
        std::optional<std::string> target = ExpandTargetDomain(part.substr(equals + 1), values);
        if (!target) return std::nullopt;
        record.redirect = LowerName(*target);
        record.redirectText = std::string(part);
      } else if (name == "exp") {
        if (exp) return std::nullopt;
        exp = true;
      }
      continue;
    }
    Term term;
    if (!ReadMechanism(part, values, term)) return std::nullopt;
    record.terms.push_back(std::move(term));
  }
  return record;
}

bool IsSpfRecord(std::string_view text) {
  // The tag "v=spf1" may be in any case and must be followed by the end or a space, so "v=spf10"
  // is not a record.
  return text.size() >= 6 && Lower(text.substr(0, 6)) == "v=spf1" && (text.size() == 6 || text[6] == ' ');
}

SpfResult ResultOf(char qualifier) {
  switch (qualifier) {
    case '-':
      return SpfResult::Fail;
    case '~':
      return SpfResult::SoftFail;
    case '?':
      return SpfResult::Neutral;
    default:
      return SpfResult::Pass;
  }
}

// One Evaluator runs one check_host call with all its includes and redirects, so m_lookups and
// m_voids count over the whole tree and the limits apply to the sum.
class Evaluator {
 public:
  Evaluator(AuthDns& dns, const IpAddress& client, std::string_view sender, std::string_view helo)
      : m_dns(dns), m_client(client), m_helo(helo) {
    m_values.sender = std::string(sender);
    const std::size_t at = sender.rfind('@');
    // A sender without "@", or with an empty local part, gives "postmaster" to the l macro;
    // without "@" the o macro is empty.
    m_values.local = at == std::string_view::npos || at == 0 ? "postmaster" : std::string(sender.substr(0, at));
    m_values.senderDomain = at == std::string_view::npos ? std::string() : LowerName(sender.substr(at + 1));
    m_values.helo = std::string(helo);
    m_values.v6 = client.v6;
    // The i macro is dotted decimal for IPv4 and, for IPv6, the 32 nibbles from the highest down.
    m_values.ip = client.v6 ? Nibbles(client) : client.Text();
  }

  SpfVerdict Evaluate(std::string_view domain, int depth) {
    SpfVerdict verdict;
    verdict.domain = LowerName(domain);
    // A name that cannot be asked, a name without a dot, or recursion deeper than kSpfLookupLimit
    // gives the result None; under an include or a redirect, that None becomes a permerror.
    if (!IsQueryableName(verdict.domain) || verdict.domain.find('.') == std::string::npos || depth > kSpfLookupLimit)
      return verdict;
    const DnsAnswer<std::string> txt = m_dns.Txt(verdict.domain);
    // A failed TXT lookup is a temperror; an answer with no SPF record is None, and one with two
    // or more is a permerror.
    if (txt.status == AnswerStatus::NoAnswer) return Decided(verdict, SpfResult::TempError);
    std::vector<std::string_view> records;
    for (const std::string& text : txt.records)
      if (IsSpfRecord(text)) records.push_back(text);
    if (records.empty()) return verdict;
    if (records.size() > 1) return Decided(verdict, SpfResult::PermError);
    MacroValues values = m_values;
    values.domain = verdict.domain;
    std::optional<Record> record = ReadRecord(records.front(), values);
    if (!record) return Decided(verdict, SpfResult::PermError);
    // Terms are tried in record order, and the first that matches or errs decides; its text is
    // reported.
    for (const Term& term : record->terms) {
      std::optional<SpfResult> matched = Match(term, depth);
      if (!matched) continue;
      verdict.term = term.text;
      return Decided(verdict, *matched);
    }
    // A redirect is followed only when no term matched, wherever it stands in the record, and it
    // costs one lookup.
    if (!record->redirect) return Decided(verdict, SpfResult::Neutral);
    verdict.term = record->redirectText;
    if (!CountLookup()) return Decided(verdict, SpfResult::PermError);
    SpfVerdict redirected = Evaluate(*record->redirect, depth + 1);
    // A redirect target without a record is a permerror, not None.
    if (redirected.result == SpfResult::None) return Decided(verdict, SpfResult::PermError);
    return Decided(verdict, redirected.result);
  }

 private:
  static SpfVerdict Decided(SpfVerdict verdict, SpfResult result) {
    verdict.result = result;
    return verdict;
  }

  static std::string Nibbles(const IpAddress& address) {
    // ReversedLabels lists the nibbles lowest first; reversing them gives highest first, as in
    // "2.0.0.1.0.d.b.8" for the start of 2001:db8::.
    std::string labels = address.ReversedLabels();
    std::vector<std::string_view> parts = Split(labels, ".");
    std::reverse(parts.begin(), parts.end());
    std::string text;
    for (std::string_view part : parts) text += (text.empty() ? "" : ".") + std::string(part);
    return text;
  }

  // The counter rises before the test, so with a limit of N the lookup numbered N+1 is the first
  // one refused.
  bool CountLookup() { return ++m_lookups <= kSpfLookupLimit; }
  // A lookup that found nothing; false past the limit.
  bool CountVoid() { return ++m_voids <= kSpfVoidLookupLimit; }

  // The term's result when it matches; nothing when it does not; an error
  // result ends the evaluation as if it matched.
  std::optional<SpfResult> Match(const Term& term, int depth) {
    // A match returns the qualifier's result; for include, Include maps it through the included
    // record's outcome.
    const SpfResult result = ResultOf(term.qualifier);
    switch (term.mechanism) {
      case Mechanism::All:
        return result;
      case Mechanism::Ip4:
      case Mechanism::Ip6:
        // An address of the other family never matches an ip4 or ip6 term.
        if (m_client.v6 != term.network.v6) return std::nullopt;
        if (m_client.SharesPrefix(term.network, m_client.v6 ? term.length6 : term.length4)) return result;
        return std::nullopt;
      case Mechanism::Include:
        return Include(term, depth, result);
      case Mechanism::A:
      case Mechanism::Mx:
      case Mechanism::Exists:
      case Mechanism::Ptr:
        break;
    }
    // Every a, mx, exists and ptr term costs one lookup before it asks DNS anything; past the
    // limit the term yields a permerror.
    if (!CountLookup()) return SpfResult::PermError;
    std::optional<bool> matched;
    if (term.mechanism == Mechanism::A) matched = HostMatches(term.target, term);
    if (term.mechanism == Mechanism::Mx) return MxMatches(term, result);
    if (term.mechanism == Mechanism::Exists) matched = Exists(term.target);
    if (term.mechanism == Mechanism::Ptr) matched = PtrMatches(term.target);
    // A helper that returned nothing has set m_error to the error to report.
    if (!matched) return m_error;
    return *matched ? std::optional<SpfResult>(result) : std::nullopt;
  }

  std::optional<SpfResult> Include(const Term& term, int depth, SpfResult result) {
    // An included pass yields this term's qualifier, so "-include:x" fails when x passes. Fail,
    // softfail and neutral are no match, temperror passes up, and none or permerror becomes a
    // permerror.
    if (!CountLookup()) return SpfResult::PermError;
    SpfVerdict included = Evaluate(term.target, depth + 1);
    switch (included.result) {
      case SpfResult::Pass:
        return result;
      case SpfResult::Fail:
      case SpfResult::SoftFail:
      case SpfResult::Neutral:
        return std::nullopt;
      case SpfResult::TempError:
        return SpfResult::TempError;
      case SpfResult::None:
      case SpfResult::PermError:
        break;
    }
    return SpfResult::PermError;
  }

  // Whether `name`'s addresses of the client's family cover it; nothing on
  // an error (m_error says which).
  std::optional<bool> HostMatches(const std::string& name, const Term& term, bool countVoid = true) {
    // Only the client's family is asked. A failed lookup is a temperror. An empty answer is a void
    // lookup, and a permerror past kSpfVoidLookupLimit, unless countVoid is false, as for mx
    // exchanges. Any address within the term's cidr length of the client matches.
    const DnsAnswer<IpAddress> answer = m_dns.Addresses(name, m_client.v6);
    if (answer.status == AnswerStatus::NoAnswer) return Failed(SpfResult::TempError);
    if (answer.records.empty()) return countVoid && !CountVoid() ? Failed(SpfResult::PermError) : false;
    const int length = m_client.v6 ? term.length6 : term.length4;
    return std::any_of(answer.records.begin(), answer.records.end(),
                       [&](const IpAddress& a) { return m_client.SharesPrefix(a, length); });
  }

  std::optional<SpfResult> MxMatches(const Term& term, SpfResult result) {
    // More exchanges than kSpfMxNameLimit is a permerror; each exchange is checked in order
    // without counting its empty answers, and the first error or match ends the loop.
    const DnsAnswer<MxRecord> mx = m_dns.Mx(term.target);
    if (mx.status == AnswerStatus::NoAnswer) return SpfResult::TempError;
    if (mx.records.empty()) return CountVoid() ? std::nullopt : std::optional<SpfResult>(SpfResult::PermError);
    if (mx.records.size() > static_cast<std::size_t>(kSpfMxNameLimit)) return SpfResult::PermError;
    for (const MxRecord& record : mx.records) {
      std::optional<bool> matched = HostMatches(LowerName(record.exchange), term, false);
      if (!matched) return m_error;
      if (*matched) return result;
    }
    return std::nullopt;
  }

  std::optional<bool> Exists(const std::string& name) {
    // The question is always IPv4, whatever the client's family, and any address at all is a
    // match.
    const DnsAnswer<IpAddress> answer = m_dns.Addresses(name, false);
    if (answer.status == AnswerStatus::NoAnswer) return Failed(SpfResult::TempError);
    if (answer.records.empty()) return CountVoid() ? std::optional<bool>(false) : Failed(SpfResult::PermError);
    return true;
  }

  // The client's validated names (their addresses include it) under
  // `domain`; DNS errors count as no match (RFC 7208 5.5).
  std::optional<bool> PtrMatches(const std::string& domain) {
    // The reverse lookup's status is not checked, so a failure reads like an empty answer and
    // counts as void. At most kSpfMxNameLimit names are tried.
    const DnsAnswer<std::string> names = m_dns.Ptr(m_client);
    if (names.records.empty()) return CountVoid() ? std::optional<bool>(false) : Failed(SpfResult::PermError);
    const std::size_t count = std::min<std::size_t>(names.records.size(), kSpfMxNameLimit);
    for (std::size_t i = 0; i < count; ++i) {
      const std::string name = LowerName(names.records[i]);
      // A name matches when it equals the domain or ends in "." plus the domain, so
      // mail.example.org is under example.org and badexample.org is not; the name's forward
      // addresses in the client's family must then include the client.
      if (name != domain && !(name.size() > domain.size() && name.ends_with("." + domain))) continue;
      const DnsAnswer<IpAddress> back = m_dns.Addresses(name, m_client.v6);
      if (std::find(back.records.begin(), back.records.end(), m_client) != back.records.end()) return true;
    }
    return false;
  }

  std::optional<bool> Failed(SpfResult error) {
    // Keeps the error for Match and MxMatches to return when they receive the empty result.
    m_error = error;
    return std::nullopt;
  }

  AuthDns& m_dns;
  IpAddress m_client;
  std::string m_helo;
  MacroValues m_values;
  int m_lookups = 0;
  int m_voids = 0;
  // Starts as temperror; Failed overwrites it before any read.
  SpfResult m_error = SpfResult::TempError;
};

}  // namespace

const char* ToString(SpfResult result) {
  switch (result) {
    case SpfResult::None:
      return "none";
    case SpfResult::Neutral:
      return "neutral";
    case SpfResult::Pass:
      return "pass";
    case SpfResult::Fail:
      return "fail";
    case SpfResult::SoftFail:
      return "softfail";
    case SpfResult::TempError:
      return "temperror";
    case SpfResult::PermError:
      // PermError falls through to the return after the switch, as would any value the switch does
      // not list.
      break;
  }
  return "permerror";
}

std::string LowerName(std::string_view name) {
  // Only one trailing dot is dropped, and letters are lowered as ASCII.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return Lower(name);
}

bool IsQueryableName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  // The limits apply after the root dot is dropped: at most 253 characters, each label 1 to 63
  // bytes, with no space, control byte or DEL, so "a..b" is refused.
  if (name.empty() || name.size() > 253) return false;
  for (std::string_view label : Split(name, ".")) {
    if (label.empty() || label.size() > 63) return false;
    for (char c : label)
      if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

SpfVerdict CheckHost(AuthDns& dns, const IpAddress& client, std::string_view domain, std::string_view sender,
                     std::string_view helo) {
  // Each call builds a fresh Evaluator, so the lookup and void counts start at zero.
  return Evaluator(dns, client, sender, helo).Evaluate(domain, 0);
}

SpfVerdict CheckSpf(AuthDns& dns, const IpAddress& client, std::string_view mailFrom, std::string_view helo) {
  // The domain follows the last "@". A null sender, or one such as "user@" with nothing after it,
  // is checked under the HELO name with the sender "postmaster@" plus that name.
  const std::size_t at = mailFrom.rfind('@');
  std::string domain = at == std::string_view::npos ? std::string() : LowerName(mailFrom.substr(at + 1));
  std::string sender(mailFrom);
  if (domain.empty()) {
    domain = LowerName(helo);
    sender = "postmaster@" + domain;
  }
  // With no HELO name either, the default verdict is returned without any DNS question.
  if (domain.empty()) return {};
  return CheckHost(dns, client, domain, sender, helo);
}

}  // namespace zelko::mail
