// SPF (RFC 7208): whether a client's address may send mail for a domain.
// CheckHost is the function of section 4 over an AuthDns: the record is the
// domain's one "v=spf1" TXT record, read whole before it is evaluated (a
// syntax error anywhere is a permerror); mechanisms all, include, a, mx,
// ptr, ip4, ip6, exists and the modifier redirect= are evaluated left to
// right, exp= and unknown modifiers are read and ignored. Macros are
// expanded (s l o d i p v h, digits and "r", delimiters; "p" is always
// "unknown", upper-case letters are not URL-escaped). At most 10 terms that
// ask DNS, at most 2 of them without an answer (void lookups), at most 10
// exchangers of an mx: past that a permerror. A question the server does not
// answer is a temperror.
//
// The one reading of SPF records in the system: the checks of received mail
// (inbound_checks.h) and the operator's check of this machine's records
// (qzctl mail check, dns_check.h) both call CheckHost. No I/O but the
// AuthDns's.
#pragma once

#include <string>
#include <string_view>

#include "mailserver/auth/auth_dns.h"
#include "mailserver/auth/ip_address.h"

namespace zelko::mail {

inline constexpr int kSpfLookupLimit = 10;
inline constexpr int kSpfVoidLookupLimit = 2;
inline constexpr int kSpfMxNameLimit = 10;

enum class SpfResult { None, Neutral, Pass, Fail, SoftFail, TempError, PermError };

// "none", "neutral", "pass", "fail", "softfail", "temperror", "permerror".
const char* ToString(SpfResult result);

struct SpfVerdict {
  SpfResult result = SpfResult::None;
  std::string domain;  // the domain checked, lower case
  // The term of the domain's own record that decided ("ip4:192.0.2.0/24",
  // "include:_spf.example.org", "-all", "redirect=..."); empty when none did.
  std::string term;
};

// check_host(ip, domain, sender): `sender` is the MAIL FROM address (or
// "postmaster@" the HELO name for an empty one), `helo` the HELO name, for
// the macros.
SpfVerdict CheckHost(AuthDns& dns, const IpAddress& client, std::string_view domain, std::string_view sender,
                     std::string_view helo);

// The check of a received message: MAIL FROM's domain, or for an empty
// MAIL FROM the HELO name (as postmaster@HELO). None without a domain.
SpfVerdict CheckSpf(AuthDns& dns, const IpAddress& client, std::string_view mailFrom, std::string_view helo);

// A DNS name as the checks compare names: lower case, no final dot.
std::string LowerName(std::string_view name);

// Labels of 1 to 63 bytes (any but dots and blanks) joined by dots, 253 in
// all (a final dot allowed): what may be asked of DNS.
bool IsQueryableName(std::string_view name);

}  // namespace zelko::mail
