// qzctl mail dkim: the keys that sign the mail relayed for a domain, in the
// mail server's working folder (mailserver/dkim/dkim_keys.h):
//
//   qzctl mail dkim                              every key with the record to publish
//   qzctl mail dkim DOMAIN [SELECTOR] [--force]  a new key for DOMAIN, and its record
//   qzctl mail dkim DOMAIN --activate SELECTOR   the waiting key signs from now on
//
// A domain's first key signs at once. A new key of a domain that has one
// waits beside it (the old key goes on signing) until the operator has
// published its record, seen it with qzctl mail check, and activates it;
// the old key is removed then. The key of a selector that has one is
// replaced only with --force: its published record would no longer match.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace zelko::cli {

// `args` after "dkim"; `folder` the mail server's working folder.
int RunMailDkim(const std::vector<std::string>& args, const std::string& folder, std::FILE* out, std::FILE* err);

}  // namespace zelko::cli
