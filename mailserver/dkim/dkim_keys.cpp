// The DKIM keys of the working folder and the keyring; see dkim_keys.h.
#include "mailserver/dkim/dkim_keys.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <tuple>

#include "mailserver/dkim/openssl_handles.h"
#include "mailserver/spool/spool_io.h"
#include "mailserver/text/mail_address.h"
#include "mailserver/text/smtp_data.h"
#include "platform/atomic_file.h"
#include "platform/unique_fd.h"

namespace zelko::mail {
namespace {

using DirPtr = std::unique_ptr<DIR, int (*)(DIR*)>;

// A key file that ReadPrivateKey accepted. It holds what ListDkimKeys and DkimKeyFor report, the
// OpenSSL key that Load hands to the keyring, and the mtime that LoadKeys uses to choose among
// several keys of one domain.
struct LoadedKey {
  DkimKeyInfo info;
  PkeyPtr key;
  struct timespec changed {};  // the file's mtime: the newer of two keys of a domain counts
};

// Lowers ASCII A-Z only and leaves every other byte as it is, so a selector with any other
// upper-case letter still fails IsDkimSelector, which accepts lower case only.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The inverse of ParseKeyFileName. Both callers have checked the domain and the selector before
// they build a name.
std::string KeyFileName(const std::string& domain, const std::string& selector) {
  return selector + "." + kDkimRecordLabel + "." + domain + kDkimKeySuffix;
}

// "SELECTOR._domainkey.DOMAIN.key" as MakeDkimKey names files: the selector
// and the domain, or nothing. A selector holds no "_" and a domain label
// does not start with one, so the first "._domainkey." is the separator.
std::optional<std::pair<std::string, std::string>> ParseKeyFileName(std::string_view name) {
  // Example: "s1._domainkey.example.org.key" loses its suffix and splits at the first separator
  // into "s1" and "example.org". The name must be longer than the suffix alone. The domain must
  // come back unchanged from DkimDomainName, so a name whose domain part that parser would rewrite
  // or reject is not taken as a key file.
  const std::string separator = std::string(".") + kDkimRecordLabel + ".";
  const std::string_view suffix = kDkimKeySuffix;
  if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix) return std::nullopt;
  name.remove_suffix(suffix.size());
  std::size_t at = name.find(separator);
  if (at == std::string_view::npos) return std::nullopt;
  std::string selector(name.substr(0, at));
  std::string domain(name.substr(at + separator.size()));
  if (!IsDkimSelector(selector) || DkimDomainName(domain) != domain) return std::nullopt;
  return std::make_pair(std::move(selector), std::move(domain));
}

// An encrypted key file is no usable key: it is never asked for a passphrase.
int NoPassphrase(char*, int, int, void*) { return 0; }

// Returns null, so that callers skip the file, when it cannot be read, holds no PEM private key,
// is encrypted, is not RSA or has fewer than kDkimMinKeyBits bits. The PEM text is wiped after
// parsing whether or not a key came of it.
PkeyPtr ReadPrivateKey(const std::string& path) {
  std::optional<std::string> pem = ReadWholeFile(path);
  if (!pem) return nullptr;
  BioPtr bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr);
  OPENSSL_cleanse(pem->data(), pem->size());
  if (!key || !EVP_PKEY_is_a(key.get(), "RSA") || EVP_PKEY_get_bits(key.get()) < kDkimMinKeyBits) return nullptr;
  return key;
}

// i2d_PUBKEY writes the DER public key into a buffer that OpenSSL allocates and that is freed here
// after encoding. Its Base64 is the p= value of the DNS record.
std::optional<std::string> PublicKeyBase64(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int length = i2d_PUBKEY(key, &der);
  if (length <= 0 || der == nullptr) return std::nullopt;
  std::string text = Base64(std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length)));
  OPENSSL_free(der);
  return text;
}

// The key files of the folder (regular files, never through a link) with
// their names read.
template <class Visit>
void ForEachKeyFile(const std::string& folder, Visit visit) {
  // A folder that cannot be opened visits nothing. Names that start with a dot, "." and ".." among
  // them, are skipped, as are names that do not parse. AT_SYMLINK_NOFOLLOW reports a link as a
  // link, so S_ISREG drops links; it also drops the "waiting" subfolder when "dkim" is scanned.
  // Files come in readdir order, unsorted.
  DirPtr dir(::opendir(folder.c_str()), &::closedir);
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;  // temporary files of a write
    auto names = ParseKeyFileName(entry->d_name);
    struct stat info {};
    if (!names || ::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode)) continue;
    visit(folder + "/" + entry->d_name, names->second, names->first, info);
  }
}

// Orders by seconds, then by nanoseconds: (5 s, 1 ns) is newer than (4 s, 999999999 ns) and than
// (5 s, 0 ns).
bool Newer(const struct timespec& a, const struct timespec& b) {
  return std::tie(a.tv_sec, a.tv_nsec) > std::tie(b.tv_sec, b.tv_nsec);
}

std::string WaitingFolder(const std::string& workingFolder) {
  return DkimFolder(workingFolder) + "/" + kDkimWaitingFolderName;
}

// Every usable key of `folder`.
std::vector<LoadedKey> LoadKeysOf(const std::string& folder, bool waiting) {
  // Each file is read and parsed in full, and one that fails is left out silently. `waiting` is
  // only copied into each DkimKeyInfo, to tell the two folders apart.
  std::vector<LoadedKey> keys;
  ForEachKeyFile(folder, [&keys, waiting](const std::string& path, const std::string& domain,
                                          const std::string& selector, const struct stat& info) {
    PkeyPtr key = ReadPrivateKey(path);
    if (!key) return;
    std::optional<std::string> publicKey = PublicKeyBase64(key.get());
    if (!publicKey) return;
    keys.push_back(LoadedKey{DkimKeyInfo{domain, selector, path, *publicKey, waiting}, std::move(key), info.st_mtim});
  });
  return keys;
}

// Every usable signing key, the newest of each domain, sorted by domain.
std::vector<LoadedKey> LoadKeys(const std::string& workingFolder) {
  // Reads only the signing folder. After the sort, each domain's keys stand together, newest mtime
  // first and, on equal mtimes, the greater selector first; std::unique keeps the first of each
  // run. Example: example.org with s1 at mtime 100 and s2 at mtime 200 keeps s2; with equal
  // mtimes, "s9" beats "s10" because bytes are compared.
  std::vector<LoadedKey> keys = LoadKeysOf(DkimFolder(workingFolder), false);
  std::sort(keys.begin(), keys.end(), [](const LoadedKey& a, const LoadedKey& b) {
    if (a.info.domain != b.info.domain) return a.info.domain < b.info.domain;
    if (Newer(a.changed, b.changed) || Newer(b.changed, a.changed)) return Newer(a.changed, b.changed);
    return a.info.selector > b.info.selector;
  });
  keys.erase(std::unique(keys.begin(), keys.end(),
                         [](const LoadedKey& a, const LoadedKey& b) { return a.info.domain == b.info.domain; }),
             keys.end());
  return keys;
}

// What Current compares: every key file's name, inode, size and times.
std::string FolderStamp(const std::string& workingFolder) {
  // Files that parse are listed whether or not their key is usable. The inode catches a file
  // replaced by rename and the ctime a change of mode or owner, so any such change gives a new
  // text and Current reloads. Waiting keys are not part of it: they count only once they are moved
  // into "dkim", and that move changes the text.
  std::string stamp;
  ForEachKeyFile(DkimFolder(workingFolder),
                 [&stamp](const std::string& path, const std::string&, const std::string&, const struct stat& info) {
                   stamp += path + '\n' + std::to_string(info.st_ino) + ' ' + std::to_string(info.st_size) + ' ' +
                            std::to_string(info.st_mtim.tv_sec) + '.' + std::to_string(info.st_mtim.tv_nsec) + ' ' +
                            std::to_string(info.st_ctim.tv_sec) + '.' + std::to_string(info.st_ctim.tv_nsec) + '\n';
                 });
  return stamp;
}

// `folder`, made 0700 when missing; "" when it is there, else why not.
std::string MakePrivateFolder(const std::string& folder) {
  // mkdir's mode is narrowed by the umask, and a folder that was already there may have any mode,
  // so the mode is checked and set to 0700 afterwards. lstat rejects a link, even one to a folder.
  // EEXIST from a plain file ends in "is not a folder".
  struct stat info {};
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return "cannot make " + folder + ": " + std::strerror(errno);
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return folder + " is not a folder";
  if ((info.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
    return "cannot make " + folder + " private: " + std::strerror(errno);
  return {};
}

// The "dkim" folder and, when `waiting`, its "waiting" folder, made 0700
// when missing; "" when they are there, else why not.
std::string MakeKeyFolder(const std::string& workingFolder, bool waiting) {
  // The working folder itself is never made. stat follows a link here, unlike the lstat check of
  // the key folders. The "waiting" folder is made only when the new key must wait.
  struct stat info {};
  if (::stat(workingFolder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    return "the working folder " + workingFolder + " is not there";
  if (std::string error = MakePrivateFolder(DkimFolder(workingFolder)); !error.empty()) return error;
  return waiting ? MakePrivateFolder(WaitingFolder(workingFolder)) : std::string();
}

// Uses lstat, so a dangling link counts as present and blocks a new key of that name.
bool Exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Removes the domain's files in "dkim" but `kept`.
void RemoveOtherKeys(const std::string& workingFolder, const std::string& domain, const std::string& kept) {
  // Touches only key files whose names parse, and only in "dkim". A failed unlink is ignored.
  ForEachKeyFile(DkimFolder(workingFolder),
                 [&](const std::string& other, const std::string& otherDomain, const std::string&, const struct stat&) {
                   if (otherDomain == domain && other != kept) ::unlink(other.c_str());
                 });
}

std::optional<std::string> DatedSelector(Clock& clock) {
  // The result is kDkimSelectorPrefix followed by the local date as eight digits of year, month
  // and day. There is no selector when the clock gives no time or no local time, or when strftime
  // returns 0 because the text would not fit the 16 bytes.
  std::optional<std::time_t> now = clock.Now();
  std::optional<std::tm> local = now ? clock.LocalTime(*now) : std::nullopt;
  char date[16];
  if (!local || std::strftime(date, sizeof date, "%Y%m%d", &*local) == 0) return std::nullopt;
  return std::string(kDkimSelectorPrefix) + date;
}

// The unencrypted PKCS #8 PEM text of `key`, in memory that is wiped when freed.
std::optional<std::string> PemOf(EVP_PKEY* key) {
  // No cipher is given, so the PEM is unencrypted, which ReadPrivateKey requires. The
  // secure-memory BIO wipes its buffer when it is freed; the returned string is an ordinary copy,
  // which MakeDkimKey wipes after writing.
  BioPtr bio(BIO_new(BIO_s_secmem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return std::nullopt;
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  if (length <= 0 || data == nullptr) return std::nullopt;
  return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

std::string DkimFolder(const std::string& workingFolder) { return workingFolder + "/" + kDkimFolderName; }

// The text is read as the domain of postmaster@text, and the result is the parser's form of that
// domain. An address literal, or anything else that is not DomainKind::Name, gives nothing.
std::optional<std::string> DkimDomainName(std::string_view domain) {
  // The address parser is the one reader of domain names.
  std::optional<MailAddress> address = ParseMailAddress("postmaster@" + std::string(domain));
  if (!address || address->kind != DomainKind::Name) return std::nullopt;
  return address->domain;
}

bool IsDkimSelector(std::string_view selector) {
  // A selector is dot-separated labels of a-z, 0-9 and "-", each non-empty and neither starting
  // nor ending with "-", at most kDkimMaxSelector in all. The loop runs to i == size to close the
  // last label. Example: "s1.mail" passes; "s1..mail" fails on its empty label, and "-s1", "S1"
  // and "_" fail too, which ParseKeyFileName relies on.
  if (selector.empty() || selector.size() > kDkimMaxSelector) return false;
  std::size_t labelStart = 0;
  for (std::size_t i = 0; i <= selector.size(); ++i) {
    if (i == selector.size() || selector[i] == '.') {
      if (i == labelStart || selector[labelStart] == '-' || selector[i - 1] == '-') return false;
      labelStart = i + 1;
      continue;
    }
    char c = selector[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// LoadKeys gives at most one signing key per domain, while the waiting folder may add several. The
// sort keeps each domain together, with its signing key (waiting false) before its waiting keys,
// and those in selector order.
std::vector<DkimKeyInfo> ListDkimKeys(const std::string& workingFolder) {
  std::vector<DkimKeyInfo> list;
  for (LoadedKey& key : LoadKeys(workingFolder)) list.push_back(std::move(key.info));
  for (LoadedKey& key : LoadKeysOf(WaitingFolder(workingFolder), true)) list.push_back(std::move(key.info));
  std::sort(list.begin(), list.end(), [](const DkimKeyInfo& a, const DkimKeyInfo& b) {
    return std::tie(a.domain, a.waiting, a.selector) < std::tie(b.domain, b.waiting, b.selector);
  });
  return list;
}

std::optional<DkimKeyInfo> DkimKeyFor(const std::string& workingFolder, std::string_view domain) {
  // Re-reads every key file on each call. Only the domain's own key is found: unlike
  // DkimKeyring::KeyFor, no parent domain is tried.
  std::optional<std::string> name = DkimDomainName(domain);
  if (!name) return std::nullopt;
  for (LoadedKey& key : LoadKeys(workingFolder))
    if (key.info.domain == *name) return std::move(key.info);
  return std::nullopt;
}

// Example: selector s1 of example.org gives "s1._domainkey.example.org", the key file's name
// without its suffix.
std::string DkimRecordName(const DkimKeyInfo& key) { return key.selector + "." + kDkimRecordLabel + "." + key.domain; }

std::string DkimRecordValue(const DkimKeyInfo& key) { return "v=DKIM1; k=rsa; p=" + key.publicKeyBase64; }

// One zone-file line: the record name, TXT, and the value as a single quoted string.
std::string DkimRecordText(const DkimKeyInfo& key) {
  return DkimRecordName(key) + " TXT \"" + DkimRecordValue(key) + "\"";
}

DkimKeyMade MakeDkimKey(const std::string& workingFolder, std::string_view domainText, std::string_view selectorText,
                        Clock& clock, bool replace) {
  // The selector is lowered before it is checked, so "S1" becomes "s1", and an empty one takes the
  // date. Without `replace`, a file of that name in either folder refuses the request before any
  // key is made.
  std::optional<std::string> domain = DkimDomainName(domainText);
  if (!domain) return {std::nullopt, "not a domain name: " + std::string(domainText)};
  std::string selector = Lower(selectorText);
  if (selector.empty()) {
    std::optional<std::string> dated = DatedSelector(clock);
    if (!dated) return {std::nullopt, "cannot read the clock for the selector's date"};
    selector = *dated;
  }
  if (!IsDkimSelector(selector)) return {std::nullopt, "not a selector: " + std::string(selectorText)};
  const std::string name = KeyFileName(*domain, selector);
  const std::string signingPath = DkimFolder(workingFolder) + "/" + name;
  const std::string waitingPath = WaitingFolder(workingFolder) + "/" + name;
  if (!replace && (Exists(signingPath) || Exists(waitingPath)))
    return {std::nullopt, "the selector " + selector + " of " + *domain + " has a key already", true};
  // The domain's first key signs at once, as does a key that replaces the
  // signing key's own selector on request; any other waits.
  std::optional<DkimKeyInfo> signing = DkimKeyFor(workingFolder, *domain);
  // Example: example.org signs with s1. A new s2 waits in "waiting" until ActivateDkimKey; s1
  // again, possible only with `replace`, overwrites the signing file at once; a domain without a
  // signing key gets its first key straight into "dkim".
  const bool waiting = signing && signing->selector != selector;
  if (std::string error = MakeKeyFolder(workingFolder, waiting); !error.empty()) return {std::nullopt, error};

  // Nothing is written until both the public key and the PEM exist, so a failure here leaves no
  // file.
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(kDkimKeyBits)));
  std::optional<std::string> publicKey = key ? PublicKeyBase64(key.get()) : std::nullopt;
  std::optional<std::string> pem = key ? PemOf(key.get()) : std::nullopt;
  if (!publicKey || !pem) return {std::nullopt, "cannot make an RSA key"};
  const std::string& path = waiting ? waitingPath : signingPath;
  std::string error;
  bool written = WriteFileAtomically(path, *pem, &error, ".", 0600);
  // The PEM copy is wiped whether or not the write succeeded.
  OPENSSL_cleanse(pem->data(), pem->size());
  if (!written) return {std::nullopt, error};
  // A signing key leaves its domain with no other file in "dkim", so LoadKeys finds only this one.
  if (!waiting) {
    ::unlink(waitingPath.c_str());  // a waiting key of the selector that now signs
    RemoveOtherKeys(workingFolder, *domain, path);
  }
  return {DkimKeyInfo{*domain, selector, path, *publicKey, waiting}, {}};
}

DkimKeyMade ActivateDkimKey(const std::string& workingFolder, std::string_view domainText,
                            std::string_view selectorText) {
  // The waiting key is sought through ListDkimKeys, so only a usable key file counts. When none is
  // found, the error tells a selector that already signs apart from one that has no key.
  std::optional<std::string> domain = DkimDomainName(domainText);
  if (!domain) return {std::nullopt, "not a domain name: " + std::string(domainText)};
  const std::string selector = Lower(selectorText);
  if (!IsDkimSelector(selector)) return {std::nullopt, "not a selector: " + std::string(selectorText)};
  std::optional<DkimKeyInfo> waiting;
  for (DkimKeyInfo& key : ListDkimKeys(workingFolder))
    if (key.waiting && key.domain == *domain && key.selector == selector) waiting = std::move(key);
  if (!waiting) {
    std::optional<DkimKeyInfo> signing = DkimKeyFor(workingFolder, *domain);
    std::string error = "no waiting key of selector " + selector + " for " + *domain;
    if (signing && signing->selector == selector) error = "the key of selector " + selector + " signs already";
    return {std::nullopt, error};
  }
  // Newer than the key it replaces, so that after a crash between the
  // rename and the removal the new key counts.
  ::utimensat(AT_FDCWD, waiting->path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
  const std::string path = DkimFolder(workingFolder) + "/" + KeyFileName(*domain, selector);
  // rename replaces any file of that name in "dkim" in one step. Only after it are the domain's
  // other keys removed, and the returned info points at the new place.
  if (::rename(waiting->path.c_str(), path.c_str()) != 0)
    return {std::nullopt, "cannot move " + waiting->path + " to " + path + ": " + std::strerror(errno)};
  RemoveOtherKeys(workingFolder, *domain, path);
  waiting->path = path;
  waiting->waiting = false;
  return {std::move(waiting), {}};
}

// The map is never null, so KeyFor and Lookup need not check for it.
DkimKeyring::DkimKeyring() : m_keys(std::make_shared<const Keys>()) {}

DkimKeyring DkimKeyring::Load(const std::string& workingFolder) {
  // Each key moves from its PkeyPtr to a shared_ptr freed by PkeyFree, so every copy of the
  // keyring and of each DkimSigningKey shares one EVP_PKEY, freed with the last copy. LoadKeys
  // gives one key per domain, so emplace never finds a domain taken.
  auto keys = std::make_shared<Keys>();
  for (LoadedKey& loaded : LoadKeys(workingFolder)) {
    std::shared_ptr<EVP_PKEY> key(loaded.key.release(), PkeyFree());
    keys->emplace(loaded.info.domain, DkimSigningKey{loaded.info.domain, loaded.info.selector, std::move(key)});
  }
  return DkimKeyring(std::move(keys));
}

DkimKeyring DkimKeyring::Current(const std::string& workingFolder) {
  struct Cached {
    std::string stamp;
    DkimKeyring keyring;
  };
  // One cache serves the whole process, keyed by working folder and guarded by the mutex. The
  // stamp is read outside the lock, but a reload reads the keys while holding it, so other callers
  // wait. A hit returns a copy that shares the cached map.
  static std::mutex mutex;
  static std::map<std::string, Cached> cache;
  // The stamp is taken before the keys are read: a change while they are
  // read makes the next call read them again.
  std::string stamp = FolderStamp(workingFolder);
  std::lock_guard<std::mutex> lock(mutex);
  auto found = cache.find(workingFolder);
  if (found != cache.end() && found->second.stamp == stamp) return found->second.keyring;
  DkimKeyring keyring = Load(workingFolder);
  cache.insert_or_assign(workingFolder, Cached{std::move(stamp), keyring});
  return keyring;
}

std::optional<DkimSigningKey> DkimKeyring::KeyFor(std::string_view domain) const {
  // Trace: "a.mail.example.org" is tried first, then "mail.example.org", then "example.org". That
  // name has only one dot left, so "org" alone is never tried.
  std::string name = NormalizeDomainName(domain);
  std::string_view candidate = name;
  // The domain's own key, else the nearest parent's of two labels or more:
  // mail from postmaster@mail.example.org is signed for example.org, which
  // DMARC's relaxed alignment accepts for it.
  for (;;) {
    if (auto found = m_keys->find(candidate); found != m_keys->end()) return found->second;
    std::size_t dot = candidate.find('.');
    if (dot == std::string_view::npos || candidate.find('.', dot + 1) == std::string_view::npos) return std::nullopt;
    candidate.remove_prefix(dot + 1);
  }
}

DkimKeyLookup DkimKeyring::Lookup() const {
  // Captures the shared map rather than the keyring, so the lookup outlives the keyring and keeps
  // the keys it was made with, even after Current reloads.
  return [keys = m_keys](std::string_view domain) -> std::optional<DkimSigningKey> {
    return DkimKeyring(keys).KeyFor(domain);
  };
}

std::optional<std::string> DkimKeyring::SignatureFor(std::string_view transferForm, std::time_t now) const {
  // An empty keyring gives no signature without building a signer. Otherwise the result is
  // whatever the signer's Finish returns.
  if (Empty()) return std::nullopt;
  DkimSigner signer(Lookup(), now);
  signer.Feed(transferForm);
  return signer.Finish();
}

std::optional<std::string> DkimKeyring::SignatureForFile(const std::string& path, std::time_t now) const {
  if (Empty()) return std::nullopt;
  // The file is streamed: each read of up to 64 KiB goes through the TransferEncoder into the form
  // that SignatureFor takes whole, and that output is signed. EINTR is retried; other read errors
  // and an unopenable file give nothing. Reading stops at end of file or once the encoder reports
  // its end, and the encoder's final output is fed before Finish.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  DkimSigner signer(Lookup(), now);
  TransferEncoder encoder;
  std::string wire;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    // Cleared on each round, so that only this chunk's output is fed to the signer.
    wire.clear();
    encoder.Feed(std::string_view(buffer, static_cast<std::size_t>(n)), wire);
    signer.Feed(wire);
    if (encoder.Ended()) break;
  }
  wire.clear();
  encoder.Finish(wire);
  signer.Feed(wire);
  return signer.Finish();
}

}  // namespace zelko::mail
