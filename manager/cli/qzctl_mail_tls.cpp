// qzctl mail tls over the TLS files of the working folder; see
// qzctl_mail_tls.h.
#include "manager/cli/qzctl_mail_tls.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mailserver/context/host_identity.h"
#include "mailserver/control/relay_control.h"
#include "mailserver/tls/tls_files.h"
#include "manager/cli/qzctl.h"

namespace zelko::cli {
namespace {

// Only a set-up folder whose files passed ReadTlsState without an error counts as on. A folder
// missing the two files prints "off" and still returns kExitDone, because its error is empty. Only
// a non-empty error makes the command fail.
int PrintState(const std::string& folder, std::FILE* out, std::FILE* err) {
  mail::TlsState state = mail::ReadTlsState(folder);
  if (!state.setUp) {
    std::fprintf(out, "TLS: off (no %s and %s in %s)\n", mail::kTlsCertificateFileName, mail::kTlsKeyFileName,
                 folder.c_str());
  } else if (state.error.empty()) {
    std::fputs("TLS: on (STARTTLS offered to clients)\n", out);
  } else {
    std::fprintf(out, "TLS: not usable: %s\n", state.error.c_str());
  }
  // The certificate summary is printed whenever one was read, so an expired or unusable
  // certificate still shows its subject, issuer and expiry.
  if (state.certificate) {
    const mail::CertificateSummary& c = *state.certificate;
    std::fprintf(out, "Subject: %s\n", c.subject.c_str());
    std::fprintf(out, "Issuer: %s%s\n", c.issuer.c_str(), c.selfSigned ? " (self-signed)" : "");
    std::fprintf(out, "Expires: %s%s\n", c.notAfter.c_str(), c.expired ? " (expired)" : "");
  }
  // OutboundText is told that TLS is usable only when the files are set up and have no error.
  std::fprintf(out, "Outbound: %s\n", mail::OutboundText(folder, state.setUp && state.error.empty()).c_str());
  if (!state.error.empty()) {
    std::fprintf(err, "qzctl: %s\n", state.error.c_str());
    return kExitFailed;
  }
  return kExitDone;
}

// Run by root (sudo, a certbot hook), the copies go to the folder's owner:
// the mail server runs as that user and must read them.
void GiveToFolderOwner(const std::string& folder) {
  struct stat owner {};
  // Ownership changes only when the process runs as root, the folder can be read with stat, and
  // its owner is not root. In every other case the copies keep the owner InstallTls gave them. A
  // failed chown is reported with perror but does not fail the command.
  if (::geteuid() != 0 || ::stat(folder.c_str(), &owner) != 0 || owner.st_uid == 0) return;
  mail::TlsFiles files = mail::TlsFilesOf(folder);
  for (const std::string& path : {files.certificate, files.key})
    if (::chown(path.c_str(), owner.st_uid, owner.st_gid) != 0) std::perror(path.c_str());
}

// A relative path is joined to callerFolder and then normalised. For example, "certs/a.pem" with
// "/home/u" becomes "/home/u/certs/a.pem", and "/etc/x/../y" becomes "/etc/y". With an empty
// callerFolder the path is only normalised.
std::string Absolute(const std::string& path, const std::filesystem::path& callerFolder) {
  std::filesystem::path given(path);
  if (given.is_absolute() || callerFolder.empty()) return given.lexically_normal().string();
  return (callerFolder / given).lexically_normal().string();
}

int Install(const std::string& folder, const std::string& certificate, const std::string& key, std::FILE* out,
            std::FILE* err) {
  if (std::string error = mail::InstallTls(folder, certificate, key); !error.empty()) {
    std::fprintf(err, "qzctl: %s\n", error.c_str());
    return kExitFailed;
  }
  GiveToFolderOwner(folder);
  std::fprintf(out, "Copied %s and %s into %s (%s, %s: 0600)\n", certificate.c_str(), key.c_str(), folder.c_str(),
               mail::kTlsCertificateFileName, mail::kTlsKeyFileName);
  // The hint repeats the absolute paths, so the printed command works from any folder.
  std::fprintf(out,
               "After each renewal, run again (a running server takes the new files at its next connection):\n"
               "  qzctl mail tls %s %s\n",
               certificate.c_str(), key.c_str());
  // Install's exit code is PrintState's, so files that were copied but turn out unusable still
  // fail the command.
  return PrintState(folder, out, err);
}

}  // namespace

int RunMailTls(const std::vector<std::string>& args, const std::string& folder,
               const std::filesystem::path& callerFolder, std::FILE* out, std::FILE* err) {
  if (args.empty()) return PrintState(folder, out, err);
  if (args.size() == 1 && args[0] == "off") {
    if (std::string error = mail::RemoveTls(folder); !error.empty()) {
      std::fprintf(err, "qzctl: %s\n", error.c_str());
      return kExitFailed;
    }
    std::fputs("TLS is off: STARTTLS is no longer offered, and mail is sent in clear text\n", out);
    return kExitDone;
  }
  if (args.size() == 1 && args[0] == "self-signed") {
    // The certificate is made for the name DiscoverHostIdentity finds.
    const std::string host = mail::DiscoverHostIdentity().hostName;
    if (std::string error = mail::MakeSelfSignedTls(folder, host); !error.empty()) {
      std::fprintf(err, "qzctl: %s\n", error.c_str());
      return kExitFailed;
    }
    GiveToFolderOwner(folder);
    std::fprintf(out, "Made a key and a self-signed certificate for %s\n", host.c_str());
    return PrintState(folder, out, err);
  }
  // Exactly two arguments are taken as certificate and key. Any other count, or a single word
  // other than "off" or "self-signed", gives kExitUsage.
  if (args.size() == 2)
    return Install(folder, Absolute(args[0], callerFolder), Absolute(args[1], callerFolder), out, err);
  return kExitUsage;
}

}  // namespace zelko::cli
