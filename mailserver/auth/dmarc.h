// DMARC (RFC 7489) for the domain of a received message's From field: the
// policy record at _dmarc.DOMAIN, else at _dmarc. of its organizational
// domain (the public suffix list, through libpsl, with the list Debian's
// publicsuffix package keeps up to date, else libpsl's own); SPF and DKIM
// results count when their domains align with it (relaxed: the same
// organizational domain; strict: the same name). The message passes when
// one of them passes aligned.
//
// A failing message gets the policy of the record: p=, or sp= when the
// record was found at the organizational domain for a subdomain; pct=
// below 100 applies it to that share of messages (the rest get the next
// milder policy). A temporary error of the lookups, or of SPF or DKIM
// without an aligned pass, is never a failure: such mail is not refused.
// No I/O but the AuthDns's (and libpsl's list, read once per process).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mailserver/auth/auth_dns.h"
#include "mailserver/auth/dkim_verify.h"
#include "mailserver/auth/spf.h"

namespace zelko::mail {

enum class DmarcPolicy { None, Quarantine, Reject };
const char* ToString(DmarcPolicy policy);  // "none", "quarantine", "reject"

struct DmarcRecord {
  DmarcPolicy policy = DmarcPolicy::None;
  std::optional<DmarcPolicy> subdomainPolicy;
  bool strictDkim = false;
  bool strictSpf = false;
  int percent = 100;
};

// A record that starts with "v=DMARC1"; nothing otherwise. A missing or
// unknown p= reads as none (RFC 7489 6.6.3), other unknown values as their
// defaults.
std::optional<DmarcRecord> ParseDmarcRecord(std::string_view text);

// The registrable domain of `domain` (lower case); the domain itself when
// the list has none for it (a public suffix).
std::string OrganizationalDomain(std::string_view domain);

bool Aligned(std::string_view identifier, std::string_view fromDomain, bool strict);

// none: no record (or no From domain); temperror: a lookup or a check
// without answer; permerror: not exactly one From address.
enum class DmarcResult { None, Pass, Fail, TempError, PermError };
const char* ToString(DmarcResult result);

struct DmarcVerdict {
  DmarcResult result = DmarcResult::None;
  std::string fromDomain;
  // What a failing message gets (None for all that do not fail).
  DmarcPolicy disposition = DmarcPolicy::None;
};

// `roll` picks the messages of a pct= below 100: the policy applies when
// roll < pct (0 to 99; the server rolls at random).
DmarcVerdict CheckDmarc(AuthDns& dns, std::string_view fromDomain, const SpfVerdict& spf,
                        const std::vector<DkimVerdict>& dkim, int roll);

// The domains of the message's From fields (the first address of each, lower
// case), each once, in the header's order. A message should have one From
// field; a forger may add another, and each domain named is judged.
std::vector<std::string> FromDomainsOf(const MessageParts& message);

}  // namespace zelko::mail
