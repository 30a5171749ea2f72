// The mail server's TLS set-up in its working folder: the certificate chain
// "mail_tls.crt" and its private key "mail_tls.key" (0600). TLS is set up
// when both files are there: the server then offers STARTTLS to its clients
// and uses it towards exchangers that offer it (opportunistic: their
// certificates are not verified).
//
// The operator's commands (qzctl mail tls, the window's Mail settings) make,
// take over and remove the two files here; the server reads them at each
// new TLS session, so a renewed certificate counts from the next connection.
//
// The two files change as one pair. They are written into a new hidden
// folder ".mail_tls.XXXXXX", then one rename puts the link "mail_tls" to
// that folder in place of the link to the old one, and the old folder goes;
// "mail_tls.crt" and "mail_tls.key" are links into "mail_tls". A reader
// takes the link once and reads both files of the folder it names, so it
// gets the old pair or the new one, never a certificate of one and the key
// of the other, and never a moment without files. Two plain files of those
// names (copied there by hand or by an earlier version) are read as they
// are.
#pragma once

#include <optional>
#include <string>

namespace zelko::mail {

inline constexpr const char* kTlsCertificateFileName = "mail_tls.crt";
inline constexpr const char* kTlsKeyFileName = "mail_tls.key";
inline constexpr const char* kTlsPairLinkName = "mail_tls";  // the link to the folder of the pair in use

struct TlsFiles {
  std::string certificate;  // whole paths
  std::string key;
};

TlsFiles TlsFilesOf(const std::string& workingFolder);

// Both files are there.
bool TlsIsSetUp(const std::string& workingFolder);

// The pair to read now: the two files' whole paths inside the folder that
// "mail_tls" names (or the two plain files), and a stamp that differs
// whenever the pair has been replaced. Nothing when TLS is not set up.
struct TlsPair {
  TlsFiles files;
  std::string stamp;
};
std::optional<TlsPair> CurrentTlsPair(const std::string& workingFolder);

// What the operator is shown of the certificate.
struct CertificateSummary {
  std::string subject;  // "CN=mail.example.org", as OpenSSL prints it in one line
  std::string issuer;
  std::string notAfter;  // "2027-12-14 15:20:00 UTC"
  bool selfSigned = false;
  bool expired = false;
};

// The certificate of the set-up, or the reason it cannot be read.
struct TlsState {
  bool setUp = false;
  std::optional<CertificateSummary> certificate;
  std::string error;  // set when the files are there but unusable
};

TlsState ReadTlsState(const std::string& workingFolder);

// The outbound mode shown with the state: "opportunistic (STARTTLS when the
// exchanger offers it, certificate not verified)" or "off (clear text)".
std::string OutboundModeText(bool setUp);

// A new 2048-bit RSA key and a self-signed certificate for `hostName`
// (subject CN and subjectAltName), valid for 825 days, written in place of
// the set-up's files; "" when done, else what failed.
std::string MakeSelfSignedTls(const std::string& workingFolder, const std::string& hostName);

// Copies the operator's certificate chain and key into the working folder
// after checking that they are PEM, that the key matches the certificate and
// that the certificate has not expired; "" when done, else why not.
std::string InstallTls(const std::string& workingFolder, const std::string& certificatePath,
                       const std::string& keyPath);

// Removes both files; "" when done (or nothing was set up).
std::string RemoveTls(const std::string& workingFolder);

}  // namespace zelko::mail
