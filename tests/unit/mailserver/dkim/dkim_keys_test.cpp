// The key files of the working folder (names, modes, one key a domain, which
// files count), the record to publish, and the keyring that signs with them.
#include "mailserver/dkim/dkim_keys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "mailserver/dkim/openssl_handles.h"
#include "platform/clock.h"
#include "tests/support/local_date.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/mailserver/dkim/dkim_test_verifier.h"

namespace zelko::mail {
namespace {

namespace fs = std::filesystem;
using zelko::test::TempDirTest;

constexpr std::time_t kNow = 1700000000;

mode_t ModeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// The public key a p= value names.
PkeyPtr PublicKeyOf(const std::string& base64) {
  std::string der(base64.size(), '\0');
  int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                               reinterpret_cast<const unsigned char*>(base64.data()), static_cast<int>(base64.size()));
  if (length < 0) return nullptr;
  const unsigned char* at = reinterpret_cast<const unsigned char*>(der.data());
  return PkeyPtr(d2i_PUBKEY(nullptr, &at, length));
}

std::string PemOf(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

void SetMtime(const fs::path& path, std::time_t when) {
  struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class DkimKeysTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    m_work = (temp() / "work").string();
    fs::create_directory(m_work);
  }
  fs::path KeyFolder() const { return fs::path(m_work) / "dkim"; }
  // A key file as the operator might leave it, made fast from the test key.
  fs::path PutKey(const std::string& name, const std::string& pem = test::TestKeyPem()) {
    fs::create_directories(KeyFolder());
    fs::path path = KeyFolder() / name;
    zelko::test::WriteFile(path, pem);
    return path;
  }

  std::string m_work;
  ManualClock m_clock{kNow};
};

TEST_F(DkimKeysTest, MakesAPrivateKeyFileAndItsRecord) {
  DkimKeyMade made = MakeDkimKey(m_work, "Example.TEST.", "Mail2024", m_clock);
  ASSERT_TRUE(made.key) << made.error;
  EXPECT_EQ(made.error, "");
  EXPECT_EQ(made.key->domain, "example.test");
  EXPECT_EQ(made.key->selector, "mail2024");
  const fs::path path = KeyFolder() / "mail2024._domainkey.example.test.key";
  EXPECT_EQ(made.key->path, path.string());
  EXPECT_EQ(ModeOf(KeyFolder()), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(KeyFolder()), fs::directory_iterator()), 1);

  // The file holds an unencrypted 2048-bit RSA key whose public half is p=.
  std::string pem = zelko::test::ReadFile(path);
  EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(key);
  EXPECT_TRUE(EVP_PKEY_is_a(key.get(), "RSA"));
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
  PkeyPtr published = PublicKeyOf(made.key->publicKeyBase64);
  ASSERT_TRUE(published);
  EXPECT_EQ(EVP_PKEY_eq(key.get(), published.get()), 1);

  EXPECT_EQ(DkimRecordValue(*made.key), "v=DKIM1; k=rsa; p=" + made.key->publicKeyBase64);
  EXPECT_EQ(DkimRecordText(*made.key),
            "mail2024._domainkey.example.test TXT \"v=DKIM1; k=rsa; p=" + made.key->publicKeyBase64 + "\"");
  std::vector<DkimKeyInfo> listed = ListDkimKeys(m_work);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].path, made.key->path);
  EXPECT_EQ(listed[0].publicKeyBase64, made.key->publicKeyBase64);
}

TEST_F(DkimKeysTest, RecordText) {
  const DkimKeyInfo key{"example.test", "zelko20240102", "/w/dkim/x.key", "MIIBIjANBg"};
  EXPECT_EQ(DkimRecordName(key), "zelko20240102._domainkey.example.test");
  EXPECT_EQ(DkimRecordValue(key), "v=DKIM1; k=rsa; p=MIIBIjANBg");
  EXPECT_EQ(DkimRecordText(key), "zelko20240102._domainkey.example.test TXT \"v=DKIM1; k=rsa; p=MIIBIjANBg\"");
}

TEST_F(DkimKeysTest, DefaultSelectorIsTheLocalDate) {
  zelko::test::ScopedTimeZone zone("LINT-14");  // UTC+14: a date of its own
  m_clock.Set(zelko::test::UtcTimestamp(2024, 3, 7, 12));
  DkimKeyMade made = MakeDkimKey(m_work, "example.test", "", m_clock);
  ASSERT_TRUE(made.key) << made.error;
  EXPECT_EQ(made.key->selector, "zelko20240308");
  EXPECT_TRUE(fs::exists(KeyFolder() / "zelko20240308._domainkey.example.test.key"));
  m_clock.SetReadable(false);
  EXPECT_NE(MakeDkimKey(m_work, "example.test", "", m_clock).error, "");
}

// A domain's first key signs at once; a later one waits beside it, the old
// key signing, until it is activated; only then does the old key go. A
// selector that has a key is replaced only on request.
TEST_F(DkimKeysTest, ANewKeyWaitsBesideTheOldUntilActivated) {
  DkimKeyMade other = MakeDkimKey(m_work, "other.test", "a", m_clock);
  DkimKeyMade first = MakeDkimKey(m_work, "example.test", "a", m_clock);
  ASSERT_TRUE(other.key && first.key);
  EXPECT_FALSE(first.key->waiting);
  DkimKeyMade second = MakeDkimKey(m_work, "example.test", "b", m_clock);
  ASSERT_TRUE(second.key) << second.error;
  EXPECT_TRUE(second.key->waiting);
  EXPECT_EQ(second.key->path, (KeyFolder() / "waiting" / "b._domainkey.example.test.key").string());
  EXPECT_EQ(ModeOf(KeyFolder() / "waiting"), 0700u);
  EXPECT_EQ(ModeOf(second.key->path), 0600u);
  EXPECT_TRUE(fs::exists(first.key->path));  // kept, and it signs
  EXPECT_EQ(DkimKeyFor(m_work, "example.test")->selector, "a");
  EXPECT_EQ(DkimKeyring::Load(m_work).KeyFor("example.test")->selector, "a");

  // The selectors that have a key, signing or waiting, are not overwritten.
  for (const char* selector : {"a", "B"}) {
    DkimKeyMade again = MakeDkimKey(m_work, "Example.TEST", selector, m_clock);
    EXPECT_FALSE(again.key) << selector;
    EXPECT_TRUE(again.selectorTaken) << selector;
    EXPECT_EQ(again.error, "the selector " + std::string(selector == std::string("a") ? "a" : "b") +
                               " of example.test has a key already");
  }
  std::vector<DkimKeyInfo> listed = ListDkimKeys(m_work);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].selector, "a");  // the signing key, then the domain's waiting keys
  EXPECT_FALSE(listed[0].waiting);
  EXPECT_EQ(listed[0].publicKeyBase64, first.key->publicKeyBase64);
  EXPECT_EQ(listed[1].selector, "b");
  EXPECT_TRUE(listed[1].waiting);
  EXPECT_EQ(listed[1].publicKeyBase64, second.key->publicKeyBase64);
  EXPECT_EQ(listed[2].domain, "other.test");

  // Replacing on request: a waiting key waits on, a signing key signs on.
  DkimKeyMade replaced = MakeDkimKey(m_work, "example.test", "b", m_clock, true);
  ASSERT_TRUE(replaced.key);
  EXPECT_TRUE(replaced.key->waiting);
  EXPECT_NE(replaced.key->publicKeyBase64, second.key->publicKeyBase64);

  // Activation: the waiting key moves in, the old one goes.
  struct Refusal {
    const char* domain;
    const char* selector;
    const char* error;
  };
  const Refusal refusals[] = {
      {"example.test", "a", "the key of selector a signs already"},
      {"example.test", "c", "no waiting key of selector c for example.test"},
      {"other.test", "b", "no waiting key of selector b for other.test"},
      {"bad domain", "b", "not a domain name: bad domain"},
      {"example.test", "b_", "not a selector: b_"},
  };
  for (const Refusal& r : refusals) {
    DkimKeyMade refused = ActivateDkimKey(m_work, r.domain, r.selector);
    EXPECT_FALSE(refused.key) << r.domain << " " << r.selector;
    EXPECT_EQ(refused.error, r.error);
  }
  DkimKeyMade active = ActivateDkimKey(m_work, "EXAMPLE.test", "B");
  ASSERT_TRUE(active.key) << active.error;
  EXPECT_FALSE(active.key->waiting);
  EXPECT_EQ(active.key->path, (KeyFolder() / "b._domainkey.example.test.key").string());
  EXPECT_EQ(active.key->publicKeyBase64, replaced.key->publicKeyBase64);
  EXPECT_FALSE(fs::exists(first.key->path));
  EXPECT_FALSE(fs::exists(replaced.key->path));
  EXPECT_EQ(DkimKeyring::Load(m_work).KeyFor("example.test")->selector, "b");
  listed = ListDkimKeys(m_work);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].selector, "b");
  EXPECT_EQ(listed[1].domain, "other.test");

  DkimKeyMade inPlace = MakeDkimKey(m_work, "example.test", "b", m_clock, true);
  ASSERT_TRUE(inPlace.key);
  EXPECT_FALSE(inPlace.key->waiting);
  EXPECT_EQ(DkimKeyFor(m_work, "example.test")->publicKeyBase64, inPlace.key->publicKeyBase64);
  EXPECT_EQ(std::distance(fs::directory_iterator(KeyFolder()), fs::directory_iterator()), 3);  // two keys, "waiting"
}

TEST_F(DkimKeysTest, RefusesBadNamesAndPlaces) {
  struct Case {
    const char* domain;
    const char* selector;
  };
  const Case cases[] = {
      {"", "s"},
      {"-bad.test", "s"},
      {"a b.test", "s"},
      {"../x.test", "s"},
      {"x.test/..", "s"},
      {"127.0.0.1", "s"},
      {"[127.0.0.1]", "s"},
      {"a@example.test", "s"},
      {"example.test", "a_b"},
      {"example.test", "-a"},
      {"example.test", "a-"},
      {"example.test", "a..b"},
      {"example.test", ".a"},
      {"example.test", "a/b"},
      {"example.test", "../a"},
      {"example.test", "a b"},
  };
  for (const Case& c : cases) {
    DkimKeyMade made = MakeDkimKey(m_work, c.domain, c.selector, m_clock);
    EXPECT_FALSE(made.key) << c.domain << " " << c.selector;
    EXPECT_NE(made.error, "") << c.domain << " " << c.selector;
  }
  EXPECT_FALSE(MakeDkimKey(m_work, "example.test", std::string(64, 'a'), m_clock).key);
  EXPECT_FALSE(fs::exists(KeyFolder()));  // nothing made for a refused name

  DkimKeyMade missing = MakeDkimKey((temp() / "missing").string(), "example.test", "s", m_clock);
  EXPECT_FALSE(missing.key);
  EXPECT_NE(missing.error.find("missing"), std::string::npos) << missing.error;

  fs::create_directory_symlink(temp(), KeyFolder());
  EXPECT_FALSE(MakeDkimKey(m_work, "example.test", "s", m_clock).key);  // never through a link
}

TEST_F(DkimKeysTest, TightensTheFolderMode) {
  fs::create_directory(KeyFolder());
  fs::permissions(KeyFolder(), fs::perms(0755));
  ASSERT_TRUE(MakeDkimKey(m_work, "example.test", "s", m_clock).key);
  EXPECT_EQ(ModeOf(KeyFolder()), 0700u);
}

TEST_F(DkimKeysTest, ListingSkipsWhatIsNoUsableKey) {
  PutKey("good._domainkey.b.test.key");
  PutKey("good._domainkey.a.test.key");
  PutKey(".good._domainkey.c.test.key.Ab12Cd");  // a write's temporary file
  PutKey(".good._domainkey.d.test.key");
  PutKey("good._domainkey.e.test.pem");
  PutKey("good.e.test.key");
  PutKey("bad_sel._domainkey.f.test.key");
  PutKey("good._domainkey.G.test.key");  // not as MakeDkimKey names files
  PutKey("good._domainkey.127.0.0.1.key");
  PutKey("good._domainkey.h.test.key", "not a key\n");
  PkeyPtr small(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(512)));
  ASSERT_TRUE(small);
  PutKey("good._domainkey.i.test.key", PemOf(small.get()));
  PkeyPtr edwards(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  ASSERT_TRUE(edwards);
  PutKey("good._domainkey.j.test.key", PemOf(edwards.get()));
  fs::create_symlink(KeyFolder() / "good._domainkey.a.test.key", KeyFolder() / "good._domainkey.k.test.key");
  fs::create_directory(KeyFolder() / "good._domainkey.l.test.key");
  // An encrypted key is skipped without anyone being asked for a passphrase.
  BioPtr bio(BIO_new(BIO_s_mem()));
  ASSERT_EQ(PEM_write_bio_PKCS8PrivateKey(bio.get(), test::TestKey(), EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                          const_cast<char*>("secret")),
            1);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  PutKey("good._domainkey.m.test.key", std::string(data, static_cast<std::size_t>(length)));
  fs::path unreadable = PutKey("good._domainkey.n.test.key");
  fs::permissions(unreadable, fs::perms::none);
  const bool root = ::geteuid() == 0;  // root reads it all the same

  std::vector<DkimKeyInfo> listed = ListDkimKeys(m_work);
  std::vector<std::string> domains;
  for (const DkimKeyInfo& key : listed) domains.push_back(key.domain);
  std::vector<std::string> expected = {"a.test", "b.test"};
  if (root) expected.push_back("n.test");
  EXPECT_EQ(domains, expected);
  EXPECT_EQ(listed[0].path, (KeyFolder() / "good._domainkey.a.test.key").string());
  EXPECT_TRUE(ListDkimKeys((temp() / "missing").string()).empty());
}

TEST_F(DkimKeysTest, NewerOfTwoKeysOfADomainCounts) {
  PkeyPtr other(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(1024)));
  ASSERT_TRUE(other);
  fs::path older = PutKey("zz._domainkey.example.test.key");
  fs::path newer = PutKey("aa._domainkey.example.test.key", PemOf(other.get()));
  SetMtime(older, kNow - 60);
  SetMtime(newer, kNow);
  std::optional<DkimKeyInfo> key = DkimKeyFor(m_work, "example.test");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->selector, "aa");
  SetMtime(older, kNow + 60);
  key = DkimKeyFor(m_work, "example.test");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->selector, "zz");
  EXPECT_EQ(ListDkimKeys(m_work).size(), 1u);
  EXPECT_EQ(DkimKeyring::Load(m_work).KeyFor("example.test")->selector, "zz");
}

TEST_F(DkimKeysTest, KeyForAnyCaseOfTheDomain) {
  PutKey("sel._domainkey.example.test.key");
  for (const char* domain : {"example.test", "EXAMPLE.Test", "example.test."}) {
    std::optional<DkimKeyInfo> key = DkimKeyFor(m_work, domain);
    ASSERT_TRUE(key) << domain;
    EXPECT_EQ(key->selector, "sel");
    EXPECT_EQ(DkimKeyring::Load(m_work).KeyFor(domain)->selector, "sel") << domain;
  }
  for (const char* domain : {"other.test", "mail.example.test", "test", "", "[127.0.0.1]"}) {
    EXPECT_FALSE(DkimKeyFor(m_work, domain)) << domain;
    // The keyring signs a host's mail for its domain (KeyringSignsASpoolFile).
    if (std::string_view(domain) != "mail.example.test") {
      EXPECT_FALSE(DkimKeyring::Load(m_work).KeyFor(domain)) << domain;
    }
  }
}

// The delivery side: a spool file signed as the TransferEncoder sends it,
// checked against the key that the published record names.
TEST_F(DkimKeysTest, KeyringSignsASpoolFile) {
  DkimKeyMade made = MakeDkimKey(m_work, "example.test", "s1", m_clock);
  ASSERT_TRUE(made.key) << made.error;
  const fs::path spool = temp() / "message.eml";
  zelko::test::WriteFile(spool, "From: Alice <alice@Example.test>\nSubject: x\n\n.dot\nbody\n");
  DkimKeyring keyring = DkimKeyring::Load(m_work);
  EXPECT_FALSE(keyring.Empty());
  std::optional<std::string> field = keyring.SignatureForFile(spool.string(), kNow);
  ASSERT_TRUE(field);
  PkeyPtr published = PublicKeyOf(made.key->publicKeyBase64);
  const std::string stored = "From: Alice <alice@Example.test>\r\nSubject: x\r\n\r\n.dot\r\nbody\r\n";
  test::DkimCheck check = test::VerifyDkim(*field, stored, published.get());
  EXPECT_TRUE(check.ok) << check.why;
  EXPECT_EQ(check.tags["s"], "s1");
  EXPECT_EQ(keyring.SignatureFor("From: Alice <alice@Example.test>\r\nSubject: x\r\n\r\n..dot\r\nbody\r\n.\r\n", kNow),
            field);

  EXPECT_FALSE(keyring.SignatureForFile((temp() / "missing.eml").string(), kNow));
  // A host of the domain (its reports come from postmaster@ the host) is
  // signed for the domain; a domain is never signed for a bare label.
  for (const char* domain : {"mail.example.test", "A.B.Example.Test"})
    EXPECT_EQ(keyring.KeyFor(domain).value_or(DkimSigningKey{}).domain, "example.test") << domain;
  for (const char* domain : {"example.test.org", "test", "other.test", "xexample.test"})
    EXPECT_FALSE(keyring.KeyFor(domain)) << domain;
  zelko::test::WriteFile(spool, "From: bob@other.test\n\nbody\n");
  EXPECT_FALSE(keyring.SignatureForFile(spool.string(), kNow));
  EXPECT_TRUE(DkimKeyring().Empty());
  EXPECT_FALSE(DkimKeyring().SignatureFor("From: a@example.test\r\n\r\n.\r\n", kNow));
}

TEST_F(DkimKeysTest, CurrentKeyringFollowsTheFolder) {
  EXPECT_TRUE(DkimKeyring::Current(m_work).Empty());
  DkimKeyMade first = MakeDkimKey(m_work, "example.test", "one", m_clock);
  ASSERT_TRUE(first.key);
  EXPECT_EQ(DkimKeyring::Current(m_work).KeyFor("example.test")->selector, "one");
  // Unchanged: the same loaded key, not a new load.
  EXPECT_EQ(DkimKeyring::Current(m_work).KeyFor("example.test")->key,
            DkimKeyring::Current(m_work).KeyFor("example.test")->key);
  DkimKeyMade second = MakeDkimKey(m_work, "example.test", "two", m_clock);
  ASSERT_TRUE(second.key);
  EXPECT_EQ(DkimKeyring::Current(m_work).KeyFor("example.test")->selector, "one");  // it waits
  ASSERT_TRUE(ActivateDkimKey(m_work, "example.test", "two").key);
  EXPECT_EQ(DkimKeyring::Current(m_work).KeyFor("example.test")->selector, "two");
  // A key file copied over in place (same name and inode) counts too.
  PutKey("two._domainkey.example.test.key");
  SetMtime(KeyFolder() / "two._domainkey.example.test.key", kNow + 3600);
  std::optional<DkimSigningKey> copied = DkimKeyring::Current(m_work).KeyFor("example.test");
  ASSERT_TRUE(copied);
  EXPECT_EQ(EVP_PKEY_eq(copied->key.get(), test::TestKey()), 1);
  fs::remove(KeyFolder() / "two._domainkey.example.test.key");
  EXPECT_TRUE(DkimKeyring::Current(m_work).Empty());
}

}  // namespace
}  // namespace zelko::mail
