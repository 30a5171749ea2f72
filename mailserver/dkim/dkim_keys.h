// The DKIM keys of the mail server's working folder, and the keyring that
// delivery signs with.
//
// The keys lie in the folder "dkim" of the working folder (0700), one file a
// key named "SELECTOR._domainkey.DOMAIN.key" (the name of its DNS record and
// ".key"): an unencrypted PEM private key (PKCS #8), mode 0600. Only RSA keys
// of at least kDkimMinKeyBits are used. A domain has at most one key: making
// a new one writes it whole (temporary file, flush, rename) and only then
// removes the domain's other files; should both be left after a crash, the
// newer file counts. Files that cannot be read or are no such key are
// skipped.
//
// The operator's commands make and list keys (MakeDkimKey, ListDkimKeys)
// and show the record to publish (DkimRecordText). DkimKeyring holds every
// usable key in memory for delivery; DkimKeyring::Current shares one loaded
// keyring between threads and loads it again when the folder's files
// change. Failures are values: an error text, nothing, or a key left out.
#pragma once

#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mailserver/dkim/dkim_signer.h"
#include "platform/clock.h"

namespace zelko::mail {

inline constexpr const char* kDkimFolderName = "dkim";
inline constexpr const char* kDkimKeySuffix = ".key";
inline constexpr const char* kDkimRecordLabel = "_domainkey";
inline constexpr const char* kDkimSelectorPrefix = "zelko";  // + YYYYMMDD: the dated selector
inline constexpr int kDkimKeyBits = 2048;
inline constexpr int kDkimMinKeyBits = 1024;  // RFC 8301: smaller keys are not verified
inline constexpr std::size_t kDkimMaxSelector = 63;

struct DkimKeyInfo {
  std::string domain;           // lower case
  std::string selector;         // lower case
  std::string path;             // the key file, whole
  std::string publicKeyBase64;  // the p= value: base64 of the DER SubjectPublicKeyInfo
};

// workingFolder + "/dkim".
std::string DkimFolder(const std::string& workingFolder);

// A domain name as ParseMailAddress reads one (lower case, no trailing dot);
// nothing for an address literal or anything else.
std::optional<std::string> DkimDomainName(std::string_view domain);
// Dot-separated labels of letters, digits and "-" (not first or last), at
// most kDkimMaxSelector characters, in lower case.
bool IsDkimSelector(std::string_view selector);

// Every domain's key, sorted by domain; unreadable files skipped.
std::vector<DkimKeyInfo> ListDkimKeys(const std::string& workingFolder);
// The key of `domain` (any case, a trailing dot allowed); nothing when it has none.
std::optional<DkimKeyInfo> DkimKeyFor(const std::string& workingFolder, std::string_view domain);

// "SELECTOR._domainkey.DOMAIN"
std::string DkimRecordName(const DkimKeyInfo& key);
// `SELECTOR._domainkey.DOMAIN TXT "v=DKIM1; k=rsa; p=..."` on one line.
std::string DkimRecordText(const DkimKeyInfo& key);
// The TXT record's value alone: v=DKIM1; k=rsa; p=...
std::string DkimRecordValue(const DkimKeyInfo& key);

struct DkimKeyMade {
  std::optional<DkimKeyInfo> key;
  std::string error;  // empty when made, else why not
};

// Makes a kDkimKeyBits RSA key for `domain` (validated, lower-cased) under
// `selector` (validated, lower-cased; empty: "zelkoYYYYMMDD", the local date
// of `clock`), writes it and then removes the domain's other keys. A key of
// the same selector is replaced. The working folder must exist; its "dkim"
// folder is made (0700) when missing.
DkimKeyMade MakeDkimKey(const std::string& workingFolder, std::string_view domain, std::string_view selector,
                        Clock& clock);

// The signing keys of one working folder, loaded. Copies share the keys; a
// keyring may be used by any number of threads at once.
class DkimKeyring {
 public:
  DkimKeyring();  // no keys

  // Every usable key of workingFolder/dkim.
  static DkimKeyring Load(const std::string& workingFolder);
  // Load's result, kept for the process and loaded again only when a file of
  // the folder has been added, removed, renamed or changed since.
  static DkimKeyring Current(const std::string& workingFolder);

  bool Empty() const { return m_keys->empty(); }
  // The key of `domain` (any case), else of its nearest parent domain that
  // has two labels or more (a host's mail signed for its domain).
  std::optional<DkimSigningKey> KeyFor(std::string_view domain) const;
  // What a DkimSigner looks keys up with; it keeps these keys alive.
  DkimKeyLookup Lookup() const;

  // The DKIM-Signature field for a message in transfer form (see
  // DkimSigner::Finish), signed at `now`.
  std::optional<std::string> SignatureFor(std::string_view transferForm, std::time_t now) const;
  // The same for a spool file, read a buffer at a time through the
  // TransferEncoder, as delivery sends it; nothing also when it cannot be read.
  std::optional<std::string> SignatureForFile(const std::string& path, std::time_t now) const;

 private:
  using Keys = std::map<std::string, DkimSigningKey, std::less<>>;  // by domain
  explicit DkimKeyring(std::shared_ptr<const Keys> keys) : m_keys(std::move(keys)) {}

  std::shared_ptr<const Keys> m_keys;
};

}  // namespace zelko::mail
