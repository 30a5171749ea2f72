// The certificate and key of the working folder: written as one pair (a
// folder of their own, one link renamed into place), read as they are when
// plain files stand there, removed whole; and the server's context, which
// keeps serving a good pair while pairs are replaced beside it.
#include "mailserver/tls/tls_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "mailserver/tls/tls_setup.h"
#include "tests/support/temp_dir.h"

namespace zelko::mail {
namespace {

namespace fs = std::filesystem;
using zelko::test::TempDirTest;

constexpr int kReplacements = 200;

class TlsFilesTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    m_work = (temp() / "work").string();
    fs::create_directory(m_work);
  }
  // The hidden pair folders in the working folder.
  std::vector<std::string> PairFolders() const {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(m_work)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".mail_tls.")) names.push_back(name);
    }
    return names;
  }
  std::string m_work;
};

mode_t ModeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST_F(TlsFilesTest, ThePairIsWrittenAsOneFolderBehindALink) {
  EXPECT_FALSE(CurrentTlsPair(m_work));
  ASSERT_EQ(MakeSelfSignedTls(m_work, "host.test"), "");
  const fs::path work(m_work);
  EXPECT_EQ(fs::read_symlink(work / "mail_tls.crt"), "mail_tls/mail_tls.crt");
  EXPECT_EQ(fs::read_symlink(work / "mail_tls.key"), "mail_tls/mail_tls.key");
  std::vector<std::string> folders = PairFolders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(fs::read_symlink(work / "mail_tls"), folders[0]);
  EXPECT_EQ(ModeOf(work / folders[0]), 0700u);
  EXPECT_EQ(ModeOf(work / "mail_tls.key"), 0600u);
  std::optional<TlsPair> first = CurrentTlsPair(m_work);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->files.key, m_work + "/" + folders[0] + "/mail_tls.key");
  EXPECT_TRUE(TlsIsSetUp(m_work));
  TlsState state = ReadTlsState(m_work);
  EXPECT_TRUE(state.setUp);
  EXPECT_EQ(state.error, "");
  ASSERT_TRUE(state.certificate);
  EXPECT_EQ(state.certificate->subject, "CN = host.test");

  // A new pair: a new folder, the old one gone.
  ASSERT_EQ(MakeSelfSignedTls(m_work, "other.test"), "");
  std::optional<TlsPair> second = CurrentTlsPair(m_work);
  ASSERT_TRUE(second);
  EXPECT_NE(second->stamp, first->stamp);
  EXPECT_EQ(PairFolders().size(), 1u);
  EXPECT_FALSE(fs::exists(work / folders[0]));
  EXPECT_EQ(ReadTlsState(m_work).certificate->subject, "CN = other.test");

  ASSERT_EQ(RemoveTls(m_work), "");
  EXPECT_FALSE(CurrentTlsPair(m_work));
  EXPECT_FALSE(TlsIsSetUp(m_work));
  EXPECT_TRUE(fs::is_empty(work)) << "nothing of the pair is left";
}

// Files an operator copied there by hand (or an earlier version wrote) are
// read as they are; a pair written later takes their place.
TEST_F(TlsFilesTest, PlainFilesAreReadAsTheyAre) {
  const std::string made = (temp() / "made").string();
  fs::create_directory(made);
  ASSERT_EQ(MakeSelfSignedTls(made, "plain.test"), "");
  const fs::path work(m_work);
  fs::copy_file(fs::path(made) / "mail_tls.crt", work / "mail_tls.crt");
  fs::copy_file(fs::path(made) / "mail_tls.key", work / "mail_tls.key");
  std::optional<TlsPair> pair = CurrentTlsPair(m_work);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->files.certificate, m_work + "/mail_tls.crt");
  EXPECT_TRUE(MakeServerContext(pair->files));
  fs::remove(work / "mail_tls.key");
  EXPECT_FALSE(CurrentTlsPair(m_work));  // half a pair is none

  fs::copy_file(fs::path(made) / "mail_tls.key", work / "mail_tls.key");
  ASSERT_EQ(InstallTls(m_work, made + "/mail_tls.crt", made + "/mail_tls.key"), "");
  EXPECT_TRUE(fs::is_symlink(work / "mail_tls.crt"));
  EXPECT_TRUE(fs::is_symlink(work / "mail_tls.key"));
  EXPECT_EQ(ReadTlsState(m_work).certificate->subject, "CN = plain.test");
}

// While pairs are replaced again and again (beside threads that keep the
// processor busy), every new session gets a server context, and each one a
// whole pair: a reader never meets a moment without files or a certificate
// of one pair with the key of another.
TEST_F(TlsFilesTest, TheServerKeepsAGoodPairWhilePairsAreReplaced) {
  std::string sources[2];
  for (int i = 0; i < 2; ++i) {
    sources[i] = (temp() / ("pair" + std::to_string(i))).string();
    fs::create_directory(sources[i]);
    ASSERT_EQ(MakeSelfSignedTls(sources[i], "host" + std::to_string(i) + ".test"), "");
  }
  ASSERT_EQ(InstallTls(m_work, sources[0] + "/mail_tls.crt", sources[0] + "/mail_tls.key"), "");
  TlsSetup setup(m_work);
  ASSERT_TRUE(setup.ServerContext());

  std::atomic<bool> done{false};
  std::vector<std::thread> hogs;
  for (int i = 0; i < 2; ++i)
    hogs.emplace_back([&done] {
      volatile unsigned long spin = 0;
      while (!done.load(std::memory_order_relaxed)) spin = spin + 1;
    });
  std::atomic<int> sessions{0}, without{0};
  std::thread reader([&] {
    while (!done.load()) {
      if (!setup.ServerContext()) without.fetch_add(1);
      sessions.fetch_add(1);
    }
  });
  for (int i = 1; i <= kReplacements; ++i) {
    const std::string& source = sources[i % 2];
    ASSERT_EQ(InstallTls(m_work, source + "/mail_tls.crt", source + "/mail_tls.key"), "") << i;
    std::optional<TlsPair> pair = CurrentTlsPair(m_work);
    ASSERT_TRUE(pair) << i;
    EXPECT_TRUE(MakeServerContext(pair->files)) << "replacement " << i << " left no whole pair";
  }
  done = true;
  reader.join();
  for (std::thread& hog : hogs) hog.join();
  EXPECT_GT(sessions.load(), 0);
  EXPECT_EQ(without.load(), 0) << "of " << sessions.load() << " sessions";
  EXPECT_EQ(PairFolders().size(), 1u);
  // The last pair is the one served.
  SharedSslContext last = setup.ServerContext();
  ASSERT_TRUE(last);
  EXPECT_EQ(ReadTlsState(m_work).certificate->subject, "CN = host0.test");

  // Turned off: no context, at once.
  ASSERT_EQ(RemoveTls(m_work), "");
  EXPECT_FALSE(setup.ServerContext());
}

}  // namespace
}  // namespace zelko::mail
