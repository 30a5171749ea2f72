// The TLS files of the working folder; see tls_files.h.
#include "mailserver/tls/tls_files.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "mailserver/spool/spool_io.h"

namespace zelko::mail {
namespace {

// Lifetime of a self-signed certificate in days. Where notAfter is set, it becomes 825 × 24 × 60 ×
// 60 = 71,280,000 seconds.
constexpr long kSelfSignedDays = 825;

// One deleter serves several OpenSSL types: overload resolution picks the free function that
// matches the pointer type. The three aliases below and the extension pointer in AddExtension all
// use it.
struct OpenSslFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(BIO* bio) const { BIO_free(bio); }
  void operator()(X509_NAME* name) const { X509_NAME_free(name); }
  void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
};
using X509Ptr = std::unique_ptr<X509, OpenSslFree>;
using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree>;
using BioPtr = std::unique_ptr<BIO, OpenSslFree>;

// The text an OpenSSL call left behind, for the operator.
std::string OpenSslError() {
  // Takes the oldest entry on this thread's OpenSSL error queue and clears the rest, so older
  // entries cannot show up in the text of a later failure.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  // A failure that queued nothing still gives the operator some text.
  if (code == 0) return "unknown error";
  char text[256];
  // The _n form cuts the text to the 256-byte buffer and always ends it with a terminator.
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// The BIO reads straight from the string's storage, so `bytes` must outlive it; every caller keeps
// both in one scope. It is null when OpenSSL cannot make it.
BioPtr MemoryBio(const std::string& bytes) {
  return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// Copies what a memory BIO holds; an empty BIO gives "".
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// Reads PEM certificates one after another, in file order, until none is left; front() is the
// certificate whose key must match. A null BIO gives an empty chain.
std::vector<X509Ptr> ReadCertificates(const std::string& pem) {
  std::vector<X509Ptr> chain;
  BioPtr bio = MemoryBio(pem);
  while (bio) {
    X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!certificate) break;
    chain.push_back(std::move(certificate));
  }
  // Clearing here keeps that expected end-of-data error out of a later OpenSslError.
  ERR_clear_error();  // the end of the file reads as an error
  return chain;
}

// Null when no key parses. The queue is cleared either way, so a later OpenSslError does not
// report this read.
KeyPtr ReadKey(const std::string& pem) {
  BioPtr bio = MemoryBio(pem);
  KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  return key;
}

std::string NameText(const X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return {};
  // Gives one line such as "CN = mail.example.org". Clearing ASN1_STRFLGS_ESC_MSB keeps UTF-8
  // bytes as they are instead of escaping them.
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
  return BioText(bio.get());
}

std::string TimeText(const ASN1_TIME* time) {
  std::tm parts{};
  // "?" when OpenSSL cannot turn the time into calendar fields. Otherwise the fields are UTC, and
  // the 23 characters of "2027-12-14 15:20:00 UTC" fit the 32-byte buffer.
  if (ASN1_TIME_to_tm(time, &parts) != 1) return "?";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

CertificateSummary Summarize(X509* certificate) {
  CertificateSummary summary;
  summary.subject = NameText(X509_get_subject_name(certificate));
  summary.issuer = NameText(X509_get_issuer_name(certificate));
  summary.notAfter = TimeText(X509_get0_notAfter(certificate));
  // True when the certificate passes X509_check_issued as its own issuer.
  summary.selfSigned = X509_check_issued(certificate, certificate) == X509_V_OK;
  // X509_cmp_current_time is negative only when notAfter lies before now. A time it cannot compare
  // gives 0, so it counts as not expired.
  summary.expired = X509_cmp_current_time(X509_get0_notAfter(certificate)) < 0;
  return summary;
}

std::string PemOf(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // Written as PEM with no cipher (no passphrase). "" on failure, which both callers treat as an
  // error.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
  return BioText(bio.get());
}

std::string PemOf(X509* certificate) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) return {};
  return BioText(bio.get());
}

// Builds the extension from configuration text such as "DNS:mail.example.org". The certificate is
// both subject and issuer in the context; -1 appends it. X509_add_ext adds a copy, so the one made
// here is freed on return.
bool AddExtension(X509* certificate, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, OpenSslFree> extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

// Reads errno when called, so it must come straight after the failing call and before any cleanup
// that could change errno.
std::string SystemError(const std::string& what, const std::string& path) {
  return "cannot " + what + " " + path + ": " + std::strerror(errno);
}

// The text of the link at `path`; "" when it is no link.
std::string LinkText(const std::string& path) {
  char text[4096];
  // readlink does not add a terminator. A result that fills the whole buffer may be cut off, so it
  // counts as no link, as do errors (-1) and empty text.
  ssize_t length = ::readlink(path.c_str(), text, sizeof text);
  return length > 0 && static_cast<std::size_t>(length) < sizeof text
             ? std::string(text, static_cast<std::size_t>(length))
             : std::string();
}

// What the links "mail_tls.crt" and "mail_tls.key" say: the file of that
// name in the pair's folder.
std::string InnerLink(const char* name) { return std::string(kTlsPairLinkName) + "/" + name; }

// Puts a link `text` at `path` in one rename (a file there is replaced).
bool PlaceLink(const std::string& folder, const std::string& text, const std::string& path) {
  // Makes the link under a random unused name in the same folder, then renames it over `path`.
  // Because the rename replaces in one step, `path` never goes missing for a reader. There are at
  // most ten tries at a free name.
  for (int attempt = 0; attempt < 10; ++attempt) {
    char name[32];
    unsigned char random[6];
    if (RAND_bytes(random, sizeof random) != 1) return false;
    // "/.mail_tls.link." is 16 characters; with 12 hex digits and the terminator that makes 29
    // bytes, within the 32-byte buffer.
    std::snprintf(name, sizeof name, "/.mail_tls.link.%02x%02x%02x%02x%02x%02x", random[0], random[1], random[2],
                  random[3], random[4], random[5]);
    const std::string temporary = folder + name;
    if (::symlink(text.c_str(), temporary.c_str()) != 0) {
      // EEXIST means the random name was taken, so the next try draws new bytes. Any other symlink
      // failure ends the attempt.
      if (errno == EEXIST) continue;
      return false;
    }
    if (::rename(temporary.c_str(), path.c_str()) == 0) return true;
    // unlink may change errno, so the rename's error is saved and restored for the caller's
    // SystemError.
    const int error = errno;
    ::unlink(temporary.c_str());
    errno = error;
    return false;
  }
  // Ten taken names in a row are reported as EEXIST.
  errno = EEXIST;
  return false;
}

// A pair folder of ours and what is in it, gone; anything else is left.
void RemovePairFolder(const std::string& workingFolder, const std::string& name) {
  // Only a single name with the pair prefix is touched. An empty name (there was no link) or a
  // link text with a slash removes nothing.
  if (!name.starts_with(".mail_tls.") || name.find('/') != std::string::npos) return;
  const std::string folder = workingFolder + "/" + name;
  // Only the two known files are removed. Errors are ignored, and rmdir leaves the folder if
  // anything else is in it.
  for (const char* file : {kTlsCertificateFileName, kTlsKeyFileName}) ::unlink((folder + "/" + file).c_str());
  ::rmdir(folder.c_str());
}

// Both files into a new folder, then the link to it in place of the old
// one in one rename: a reader sees the old pair or the new one, whole.
std::string WritePair(const std::string& workingFolder, const std::string& certificatePem, const std::string& keyPem) {
  std::string folder = workingFolder + "/.mail_tls.XXXXXX";
  // mkdtemp replaces the XXXXXX in place in the string's buffer, so `folder` then holds the real
  // path; the folder is made with mode 0700.
  if (::mkdtemp(folder.data()) == nullptr) return SystemError("make a folder in", workingFolder);
  // The folder's last component, such as ".mail_tls.a1B2c3". This relative text is what the
  // "mail_tls" link holds, so it resolves inside the working folder.
  const std::string name = folder.substr(workingFolder.size() + 1);
  const TlsFiles inner{folder + "/" + kTlsCertificateFileName, folder + "/" + kTlsKeyFileName};
  // If either write fails, the half-written folder goes and "mail_tls" still names the old pair.
  if (!ReplaceFile(inner.key, keyPem) || !ReplaceFile(inner.certificate, certificatePem)) {
    std::string error = SystemError("write", folder);
    RemovePairFolder(workingFolder, name);
    return error;
  }
  const std::string link = workingFolder + "/" + kTlsPairLinkName;
  // The old folder's name is read before the switch, so that folder can be removed once the new
  // pair is in place.
  const std::string old = LinkText(link);
  if (!PlaceLink(workingFolder, name, link)) {
    std::string error = SystemError("replace", link);
    RemovePairFolder(workingFolder, name);
    return error;
  }
  const TlsFiles names = TlsFilesOf(workingFolder);
  for (const auto& [path, file] :
       {std::pair{names.certificate, kTlsCertificateFileName}, std::pair{names.key, kTlsKeyFileName}}) {
    if (LinkText(path) != InnerLink(file) && !PlaceLink(workingFolder, InnerLink(file), path))
      return SystemError("replace", path);
  }
  // The old folder goes last. When `old` is empty or is not a pair folder, RemovePairFolder does
  // nothing.
  if (old != name) RemovePairFolder(workingFolder, old);
  return {};
}

}  // namespace

TlsFiles TlsFilesOf(const std::string& workingFolder) {
  // The outer names: links into "mail_tls", or plain files; never the paths inside a pair folder.
  return {workingFolder + "/" + kTlsCertificateFileName, workingFolder + "/" + kTlsKeyFileName};
}

bool TlsIsSetUp(const std::string& workingFolder) {
  TlsFiles files = TlsFilesOf(workingFolder);
  // access follows links, so a link whose target is missing counts as absent.
  return ::access(files.certificate.c_str(), F_OK) == 0 && ::access(files.key.c_str(), F_OK) == 0;
}

std::optional<TlsPair> CurrentTlsPair(const std::string& workingFolder) {
  const TlsFiles names = TlsFilesOf(workingFolder);
  // Both outer names are this code's links, so the pair is read through the folder that "mail_tls"
  // names. That name is read once here, so both returned paths point into the same folder even if
  // a replacement follows.
  if (LinkText(names.certificate) == InnerLink(kTlsCertificateFileName) &&
      LinkText(names.key) == InnerLink(kTlsKeyFileName)) {
    const std::string folder = LinkText(workingFolder + "/" + kTlsPairLinkName);
    // Only a single relative component is accepted as a pair folder.
    if (folder.empty() || folder.find('/') != std::string::npos) return std::nullopt;
    const std::string inner = workingFolder + "/" + folder + "/";
    // Each pair has a folder of its own: its name tells the pairs apart.
    return TlsPair{{inner + kTlsCertificateFileName, inner + kTlsKeyFileName}, folder};
  }
  // Plain files: their identities and times tell a change.
  std::string stamp;
  // Any missing file means TLS is not set up. Otherwise stat follows links, and each file adds
  // "dev:inode:size:sec.nsec " to the stamp, e.g. "2049:131077:1850:1000.5 ". A new file or a
  // rewrite then changes the stamp.
  for (const std::string& path : {names.certificate, names.key}) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    stamp += std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) + ":" +
             std::to_string(status.st_size) + ":" + std::to_string(status.st_mtim.tv_sec) + "." +
             std::to_string(status.st_mtim.tv_nsec) + " ";
  }
  return TlsPair{names, stamp};
}

TlsState ReadTlsState(const std::string& workingFolder) {
  TlsState state;
  std::optional<TlsPair> pair = CurrentTlsPair(workingFolder);
  if (!pair) return state;
  // setUp is true as soon as a pair is found, even when reading fails later; `error` then gives
  // the reason.
  state.setUp = true;
  const TlsFiles& files = pair->files;
  std::optional<std::string> certificatePem = ReadWholeFile(files.certificate);
  std::optional<std::string> keyPem = ReadWholeFile(files.key);
  if (!certificatePem || !keyPem) {
    // When both reads fail, the certificate is named.
    state.error = "cannot read " + (certificatePem ? files.key : files.certificate);
    return state;
  }
  std::vector<X509Ptr> chain = ReadCertificates(*certificatePem);
  KeyPtr key = ReadKey(*keyPem);
  if (chain.empty()) {
    state.error = files.certificate + " holds no PEM certificate";
    return state;
  }
  // The certificate is summarized even when the key is missing or does not match, so the operator
  // sees both.
  state.certificate = Summarize(chain.front().get());
  if (!key) {
    state.error = files.key + " holds no PEM private key";
  } else if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
    ERR_clear_error();
    state.error = "the key does not match the certificate";
  }
  return state;
}

std::string OutboundModeText(bool setUp) {
  return setUp ? "opportunistic (STARTTLS when the exchanger offers it, certificate not verified)" : "off (clear text)";
}

std::string MakeSelfSignedTls(const std::string& workingFolder, const std::string& hostName) {
  // Commas separate entries in the "DNS:" extension text, so a host name holding one, a quote or a
  // line break is refused before anything is made.
  if (hostName.empty() || hostName.find_first_of(",\r\n\"") != std::string::npos)
    return "not a host name: \"" + hostName + "\"";
  KeyPtr key(EVP_RSA_gen(2048));
  X509Ptr certificate(X509_new());
  if (!key || !certificate) return OpenSslError();
  // The value 2 means X.509 v3, which the extensions below need.
  X509_set_version(certificate.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return OpenSslError();
  // With the top bit clear, the 16 random bytes give a positive value below 2^127, and its DER
  // integer needs no extra leading zero byte.
  serial[0] &= 0x7f;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> number(BN_bin2bn(serial, sizeof serial, nullptr), BN_free);
  if (!number || !BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate.get()))) return OpenSslError();
  // The certificate is valid from now until now plus kSelfSignedDays.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), kSelfSignedDays * 24 * 60 * 60);
  X509_set_pubkey(certificate.get(), key.get());
  // The new certificate's own subject name, edited in place. The same name then becomes the
  // issuer, which makes the certificate self-signed.
  X509_NAME* name = X509_get_subject_name(certificate.get());
  const auto* common = reinterpret_cast<const unsigned char*>(hostName.c_str());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, common, -1, -1, 0) != 1 ||
      X509_set_issuer_name(certificate.get(), name) != 1)
    return OpenSslError();
  const std::string alternative = "DNS:" + hostName;
  if (!AddExtension(certificate.get(), NID_subject_alt_name, alternative.c_str()) ||
      !AddExtension(certificate.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExtension(certificate.get(), NID_ext_key_usage, "serverAuth,clientAuth"))
    return OpenSslError();
  // X509_sign returns the signature's length, and 0 on failure.
  if (X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0) return OpenSslError();
  std::string keyPem = PemOf(key.get()), certificatePem = PemOf(certificate.get());
  if (keyPem.empty() || certificatePem.empty()) return OpenSslError();
  // Nothing is written until the key and certificate are complete, so any earlier failure leaves
  // the current pair in use.
  return WritePair(workingFolder, certificatePem, keyPem);
}

std::string InstallTls(const std::string& workingFolder, const std::string& certificatePath,
                       const std::string& keyPath) {
  std::optional<std::string> certificatePem = ReadWholeFile(certificatePath);
  if (!certificatePem) return "cannot read " + certificatePath + ": " + std::strerror(errno);
  std::optional<std::string> keyPem = ReadWholeFile(keyPath);
  if (!keyPem) return "cannot read " + keyPath + ": " + std::strerror(errno);
  std::vector<X509Ptr> chain = ReadCertificates(*certificatePem);
  if (chain.empty()) return certificatePath + " holds no PEM certificate";
  KeyPtr key = ReadKey(*keyPem);
  if (!key) return keyPath + " holds no PEM private key (or it is encrypted)";
  // Only the first certificate must match the key.
  if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
    ERR_clear_error();
    return "the key " + keyPath + " does not match the certificate " + certificatePath;
  }
  // Only the first certificate's expiry is checked; the rest of the chain is copied as read.
  if (X509_cmp_current_time(X509_get0_notAfter(chain.front().get())) < 0)
    return "the certificate expired on " + TimeText(X509_get0_notAfter(chain.front().get()));
  // Written again from what was read: the server gets the chain and one
  // unencrypted key, whatever else the operator's files held.
  std::string chainPem;
  for (const X509Ptr& certificate : chain) chainPem += PemOf(certificate.get());
  return WritePair(workingFolder, chainPem, PemOf(key.get()));
}

std::string RemoveTls(const std::string& workingFolder) {
  // Unlinks both outer names and the "mail_tls" link. ENOENT counts as done, so plain files, a
  // partial set-up or a second call all succeed. The folder name is read before the link goes, and
  // the folder is removed last.
  TlsFiles files = TlsFilesOf(workingFolder);
  const std::string link = workingFolder + "/" + kTlsPairLinkName;
  const std::string folder = LinkText(link);
  for (const std::string& path : {files.certificate, files.key, link})
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return "cannot remove " + path + ": " + std::strerror(errno);
  RemovePairFolder(workingFolder, folder);
  return {};
}

}  // namespace zelko::mail
