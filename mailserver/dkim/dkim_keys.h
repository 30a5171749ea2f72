// The DKIM keys of the mail server's working folder, and the keyring that
// delivery signs with.
//
// The keys lie in the folder "dkim" of the working folder (0700), one file a
// key named "SELECTOR._domainkey.DOMAIN.key" (the name of its DNS record and
// ".key"): an unencrypted PEM private key (PKCS #8), mode 0600. Only RSA keys
// of at least kDkimMinKeyBits are used. A domain signs with one key; should
// two be left there after a crash, the newer file counts. Files that cannot
// be read or are no such key are skipped.
//
// A domain's first key signs at once. A later one waits in "dkim/waiting"
// beside the key that signs, until the operator, having published its
// record, activates it: then it is renamed into "dkim" (one rename, so
// signing moves from the old key to the new at one moment) and only then do
// the domain's other keys there go. Until then the old key signs, so no
// message is signed with a key whose record nobody can find yet. The key of
// a selector that has one (signing or waiting) is replaced only on request:
// its published record would stop matching the mail on its way.
//
// The operator's commands make, activate and list keys (MakeDkimKey,
// ActivateDkimKey, ListDkimKeys) and show the record to publish
// (DkimRecordText). DkimKeyring holds every signing key in memory for
// delivery; DkimKeyring::Current shares one loaded keyring between threads
// and loads it again when the folder's files change. Failures are values: an
// error text, nothing, or a key left out.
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
inline constexpr const char* kDkimWaitingFolderName = "waiting";  // inside "dkim"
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
  bool waiting = false;         // made beside the signing key, not yet activated
};

// workingFolder + "/dkim".
std::string DkimFolder(const std::string& workingFolder);

// A domain name as ParseMailAddress reads one (lower case, no trailing dot);
// nothing for an address literal or anything else.
std::optional<std::string> DkimDomainName(std::string_view domain);
// Dot-separated labels of letters, digits and "-" (not first or last), at
// most kDkimMaxSelector characters, in lower case.
bool IsDkimSelector(std::string_view selector);

// Every domain's signing key, each followed by the domain's waiting keys (by
// selector), sorted by domain; unreadable files skipped.
std::vector<DkimKeyInfo> ListDkimKeys(const std::string& workingFolder);
// The key that signs for `domain` (any case, a trailing dot allowed);
// nothing when it has none.
std::optional<DkimKeyInfo> DkimKeyFor(const std::string& workingFolder, std::string_view domain);

// "SELECTOR._domainkey.DOMAIN"
std::string DkimRecordName(const DkimKeyInfo& key);
// `SELECTOR._domainkey.DOMAIN TXT "v=DKIM1; k=rsa; p=..."` on one line.
std::string DkimRecordText(const DkimKeyInfo& key);
// The TXT record's value alone: v=DKIM1; k=rsa; p=...
std::string DkimRecordValue(const DkimKeyInfo& key);

struct DkimKeyMade {
  std::optional<DkimKeyInfo> key;
  std::string error;           // empty when made, else why not
  bool selectorTaken = false;  // refused: the selector has a key and `replace` was not given
};

// Makes a kDkimKeyBits RSA key for `domain` (validated, lower-cased) under
// `selector` (validated, lower-cased; empty: "zelkoYYYYMMDD", the local date
// of `clock`) and writes it: as the signing key when the domain has none
// (or when it replaces the signing key's selector), else as a waiting key.
// A selector of the domain that has a key already is refused unless
// `replace`. The working folder must exist; the key folders are made (0700)
// when missing.
DkimKeyMade MakeDkimKey(const std::string& workingFolder, std::string_view domain, std::string_view selector,
                        Clock& clock, bool replace = false);

// Makes the waiting key of `selector` the one that signs for `domain`, then
// removes the domain's former signing key. The activated key, or why not
// (no such waiting key: the error names the key that signs, if any).
DkimKeyMade ActivateDkimKey(const std::string& workingFolder, std::string_view domain, std::string_view selector);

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
