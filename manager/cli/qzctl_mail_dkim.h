// qzctl mail dkim: the keys that sign the mail relayed for a domain, in the
// mail server's working folder (mailserver/dkim/dkim_keys.h):
//
//   qzctl mail dkim                       every key with the record to publish
//   qzctl mail dkim DOMAIN [SELECTOR]     a new key for DOMAIN, and its record
//
// The record is the TXT record to publish in DOMAIN's zone; until it is
// published, receivers cannot verify the signatures of the new key.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace zelko::cli {

// `args` after "dkim"; `folder` the mail server's working folder.
int RunMailDkim(const std::vector<std::string>& args, const std::string& folder, std::FILE* out, std::FILE* err);

}  // namespace zelko::cli
