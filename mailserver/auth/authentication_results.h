// The Authentication-Results header field (RFC 8601) that the checks of
// received mail put at the top of a message, and the forged ones they take
// out:
//   Authentication-Results: HOST; spf=RESULT smtp.mailfrom=DOMAIN;
//     dkim=RESULT header.d=DOMAIN header.s=SELECTOR;
//     dmarc=RESULT header.from=DOMAIN
// on one line (a property without a value is left out). Values are
// strangers' texts: one that is not a plain token is written as a quoted
// string, control bytes dropped, so no value can end the field or add one.
// A field that arrives with this host's name as its authserv-id claims a
// verdict of ours and goes. The mail log's form of the verdicts is
// "spf:pass,dkim:pass,dmarc:pass". Pure; no I/O.
#pragma once

#include <string>
#include <string_view>

#include "mailserver/auth/dkim_verify.h"
#include "mailserver/auth/dmarc.h"
#include "mailserver/auth/message_parts.h"
#include "mailserver/auth/spf.h"

namespace zelko::mail {

struct AuthVerdicts {
  SpfVerdict spf;
  DkimVerdict dkim;  // the reported one (ReportedDkim)
  DmarcVerdict dmarc;
};

// The whole field, ending in CR LF.
std::string AuthenticationResultsField(std::string_view hostName, const AuthVerdicts& verdicts);

// "spf:pass,dkim:none,dmarc:fail".
std::string AuthLogValue(const AuthVerdicts& verdicts);

// The authserv-id of an Authentication-Results field's value: its first
// word, comments and blanks around it skipped; "" when there is none.
std::string AuthServId(std::string_view value);

// Whether `field` is an Authentication-Results field naming `hostName`
// (either without case or a final dot).
bool ClaimsHost(const HeaderField& field, std::string_view hostName);

}  // namespace zelko::mail
