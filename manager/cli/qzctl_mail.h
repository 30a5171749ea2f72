// qzctl mail: the mail server's queue and log, read from the mail server's
// working folder (the manager's source folder, where the manager starts
// zelkomail):
//
//   qzctl mail queue [--json]     every queued message
//   qzctl mail retry [ID...]      make them (all without an ID) due now
//   qzctl mail remove ID...       remove them, unless an attempt runs
//   qzctl mail log [-f] [ID|ADDRESS]
//   qzctl mail set [NAME VALUE]   the settings of zelkomail.conf
//   qzctl mail tls ...            STARTTLS's certificate (qzctl_mail_tls.h)
//   qzctl mail dkim ...           the DKIM keys (qzctl_mail_dkim.h)
//   qzctl mail relay ...          the relay host (qzctl_mail_relay.h)
//
// Exit codes as qzctl's: 0 done, 1 a message could not be retried or
// removed, 2 bad usage.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace zelko::cli {

// `words` after "mail"; `folder` the mail server's working folder. `-f`
// follows until the program is ended.
// `callerFolder`: where relative paths are read from (empty when unknown).
int RunMailCommand(const std::vector<std::string>& words, bool json, const std::string& folder,
                   const std::filesystem::path& callerFolder, std::FILE* out, std::FILE* err);

}  // namespace zelko::cli
