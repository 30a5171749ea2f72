// The DNS records that large mail providers look at before they accept this
// machine's mail for a domain, checked against the DNS server of
// "mail_dns.inf" (qzctl mail check). One line each, in this order:
//
//   mx     the domain's MX names this machine (its host name, or a name
//          with one of this machine's addresses);
//   ptr    the host name's address and its PTR confirm each other (the PTR
//          name resolves back to the address);
//   spf    the domain's one "v=spf1" TXT record names this machine's address
//          by ip4, a or mx (include: and redirect= are not followed);
//   dkim   the TXT at SELECTOR._domainkey.DOMAIN holds the signing key;
//   dmarc  a "v=DMARC1" TXT at _dmarc.DOMAIN;
//   tls    outbound STARTTLS is set up;
// and a dkim line for each key made beside the signing one, waiting for its
// record: OK with the command that activates it once the record is seen.
//
// With a relay host set (ZELKOMAIL_RELAY_HOST), mail leaves through it: PTR
// is the relay's affair and is not judged, and SPF must include the relay
// provider's senders.
//
// A line is "OK: ..." or says the record to publish in zone-file form. The
// domain is ready when the mx and ptr lines and the spf or the dkim line
// are OK; dmarc and tls are advice.
//
// "This machine's address" is the host name's A record as the DNS server
// answers it, else the machine's own addresses; the first outside
// 127.0.0.0/8 is the one that SPF and PTR are checked for and records name.
//
// JudgeDnsRecords is pure: it reads the answers it is given and lists the
// questions it would have needed beyond them. CheckDnsRecords asks those of
// a RecordQuery until nothing is missing. RunDnsCheck is the operator's
// check as qzctl and the window run it: it gathers the input from this
// machine and the mail server's working folder, and asks; it blocks for as
// long as the DNS server takes, so the window calls it on a worker thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mailserver/dns/record_query.h"

namespace zelko::mail {

// The key that signs the domain's mail, from the DKIM key store.
struct DkimPublicKey {
  std::string selector;
  std::string publicKeyBase64;
};

// The DNS server's answers, by lower-case name without the final dot.
struct DnsAnswers {
  std::map<std::string, DnsAnswer<MxRecord>> mx;
  std::map<std::string, DnsAnswer<std::uint32_t>> a;
  std::map<std::uint32_t, DnsAnswer<std::string>> ptr;  // by address, network byte order
  std::map<std::string, DnsAnswer<std::string>> txt;
};

struct DnsCheckInput {
  std::string domain;                       // lower case, no final dot
  std::string hostName;                     // this machine's; lower case, no final dot
  std::vector<std::uint32_t> ownAddresses;  // this machine's (host identity), network byte order
  std::optional<DkimPublicKey> dkim;        // nothing: no key signs for the domain
  std::vector<DkimPublicKey> waitingDkim;   // keys made beside it, waiting for their record
  bool outboundTls = false;
  // "host:port" of the relay host that all mail leaves through; "" for
  // none. With one, the ptr line is not judged (the receivers see the
  // relay's address), spf asks for the provider's include:, and tls is the
  // relay's verified TLS.
  std::string relayHost;
  DnsAnswers dns;
};

enum class CheckItem { Mx, Ptr, Spf, Dkim, Dmarc, Tls };

// "mx", "ptr", "spf", "dkim", "dmarc", "tls".
const char* ItemName(CheckItem item);

struct CheckLine {
  CheckItem item;
  bool ok = false;
  std::string text;
};

enum class RecordType { A, Ptr, Txt, Mx };

struct DnsQuestion {
  RecordType type;
  std::string name;           // lower case; empty for Ptr
  std::uint32_t address = 0;  // Ptr only

  bool operator==(const DnsQuestion&) const = default;
};

struct DnsCheckReport {
  std::vector<CheckLine> lines;  // one per CheckItem, in its order; then a dkim line per waiting key
  bool ok = false;               // mx, ptr, and spf or dkim
  // Questions whose answers `dns` lacks; they were taken as unanswered.
  std::vector<DnsQuestion> unasked;
};

DnsCheckReport JudgeDnsRecords(const DnsCheckInput& input);

// Asks `query` what the judgement needs, round after round (an answer may
// raise new questions: an exchanger's address, a PTR name's), and judges.
DnsCheckReport CheckDnsRecords(DnsCheckInput input, RecordQuery& query);

// Why RunDnsCheck asked nothing.
enum class DnsCheckFailure {
  None,
  BadDomain,            // not IsCheckableName
  BadHostName,          // the same
  NoHostName,           // none given, and this machine has none
  DnsServerUnresolved,  // the name of "mail_dns.inf" does not resolve
  NoResolver,           // the resolver library could not be set up
};

struct DnsCheckRun {
  DnsCheckFailure failure = DnsCheckFailure::None;
  DnsCheckInput input;    // what was judged: domain and host name canonical, without the answers
  std::string dnsServer;  // as "mail_dns.inf" names it; "" when not read
  DnsCheckReport report;  // when failure is None
};

// Checks `domain` for `hostName` (empty: this machine's, DiscoverHostIdentity)
// with this machine's addresses, the domain's DKIM key of the working
// folder's key store and its TLS set-up, asking the DNS server that
// "mail_dns.inf" of the working folder names (read, and made when missing,
// as zelkomail does) on port 53, and no other.
DnsCheckRun RunDnsCheck(const std::string& workingFolder, const std::string& domain, const std::string& hostName = {});

// A run's report as text, one line each:
//   Mail records of DOMAIN for HOST, as SERVER answers:
//   MX     OK: ...                (the item's name upper case, in 6 columns)
//   ...
//   Ready: MX, PTR and SPF or DKIM are right.   (or Not ready: ...)
std::string DnsCheckText(const DnsCheckRun& run);

// `name` in lower case without a final dot: the form of DnsAnswers' keys.
std::string CanonicalName(std::string name);

// Whether `name` may be checked: labels of 1 to 63 letters, digits, "-"
// (not first or last) and "_", joined by dots, 253 characters in all (one
// final dot allowed).
bool IsCheckableName(const std::string& name);

// `text` as the character-strings of a TXT record in a zone file: quoted
// pieces of at most 255 bytes, joined by a blank, with '"' and '\' escaped
// and bytes outside printable ASCII as \DDD.
std::string ZoneTxt(const std::string& text);

}  // namespace zelko::mail
