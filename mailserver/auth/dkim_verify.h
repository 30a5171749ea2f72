// DKIM verification (RFC 6376, RFC 8463): each DKIM-Signature field of a
// received message checked against its key in DNS
// (SELECTOR._domainkey.DOMAIN TXT). rsa-sha256 (keys of 1024 bits or more)
// and ed25519-sha256; simple and relaxed canonicalisation of header and
// body, with the canonical forms of the signing side (dkim_canon.h).
//
// The body hash always covers the whole body: a body length (l=) is read
// but not honoured, so text added below a signed part fails the signature
// instead of riding on it. Expired signatures (x=), signatures whose h=
// lacks "from", an i= outside d=, and keys that are revoked (empty p=),
// of another type or not for e-mail fail as permerror. At most
// kDkimMaxSignatures signatures are verified; the rest are not looked at.
// No I/O but the AuthDns's.
#pragma once

#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mailserver/auth/auth_dns.h"
#include "mailserver/auth/message_parts.h"

namespace zelko::mail {

inline constexpr std::size_t kDkimMaxSignatures = 5;
inline constexpr int kDkimMinRsaBits = 1024;

// RFC 8601's words: none (no signature), pass, fail (the hashes or the
// signature do not match), neutral (a signature that cannot be read),
// temperror (no answer for the key), permerror (no usable key, expired).
enum class DkimResult { None, Pass, Fail, Neutral, TempError, PermError };
const char* ToString(DkimResult result);

struct DkimVerdict {
  DkimResult result = DkimResult::None;
  std::string domain;    // d=, lower case
  std::string selector;  // s=
  std::string reason;    // why it did not pass, for the log
};

// A tag list ("v=1; a=rsa-sha256; ..."): names trimmed, values with their
// whitespace removed; nothing when a tag is malformed or repeated.
std::optional<std::map<std::string, std::string>> ParseTagList(std::string_view text);

// One verdict per verified signature, in the header's order; empty when
// the message has none.
std::vector<DkimVerdict> VerifyDkim(const MessageParts& message, AuthDns& dns, std::time_t now);

// The verdict the Authentication-Results field names: a pass for
// `fromDomain` first, then any pass, then the first; None when there is
// none.
DkimVerdict ReportedDkim(const std::vector<DkimVerdict>& verdicts, std::string_view fromDomain);

}  // namespace zelko::mail
