// qzctl mail tls: the mail server's certificate for STARTTLS, in its
// working folder (mailserver/tls/tls_files.h):
//
//   qzctl mail tls                  the state: subject, issuer, expiry, outbound mode
//   qzctl mail tls self-signed      a new key and a self-signed certificate for the host name
//   qzctl mail tls CERT KEY         the operator's own (certbot's fullchain.pem and privkey.pem)
//   qzctl mail tls off              no TLS: the files are removed
//
// A running server takes a change from its next connection on.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace zelko::cli {

// `args` after "tls"; `folder` the mail server's working folder;
// `callerFolder` the folder relative paths are read from.
int RunMailTls(const std::vector<std::string>& args, const std::string& folder,
               const std::filesystem::path& callerFolder, std::FILE* out, std::FILE* err);

}  // namespace zelko::cli
