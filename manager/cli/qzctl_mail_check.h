// qzctl mail check DOMAIN [--host NAME] [--json]: the DNS records that large
// mail providers want before they accept this machine's mail for DOMAIN
// (MX, the host's address and PTR, SPF, DKIM, DMARC) and whether outbound
// TLS is set up, one line each: "OK: ..." or the record to publish
// (mailserver/control/dns_check.h).
//
// The records are asked of the DNS server of "mail_dns.inf" in the mail
// server's working folder, on port 53, and of no other. The host name is
// this machine's (DiscoverHostIdentity) unless --host names another; the
// DKIM key is the domain's in the working folder's key store.
//
// Exit codes: 0 when the MX, the PTR and the SPF or DKIM lines are OK, 1
// otherwise (also when the DNS server cannot be found), 2 bad usage.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace zelko::cli {

// `args` after "check"; `folder` the mail server's working folder.
int RunMailCheck(const std::vector<std::string>& args, bool json, const std::string& folder, std::FILE* out,
                 std::FILE* err);

}  // namespace zelko::cli
