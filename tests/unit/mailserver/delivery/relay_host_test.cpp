// The relay's password file: read (its first line), refused when others
// may read it, written 0600 whole; and the relay host made at start-up with
// what stops it from being used.
#include "mailserver/delivery/relay_host.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace zelko::mail {
namespace {

void WriteFile(const std::filesystem::path& path, const std::string& text, mode_t mode) {
  std::filesystem::remove(path);
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

TEST(RelayPasswordTest, FirstLineOfAFileForTheServerOnly) {
  test::TempDir dir;
  const std::string folder = dir.path().string();
  const std::string path = RelayPasswordPath(folder);
  EXPECT_EQ(path, folder + "/relay_password");
  struct Case {
    const char* text;  // nullptr: no file
    mode_t mode;
    const char* password;  // nullptr: none
    std::string error;
  };
  const Case cases[] = {
      {nullptr, 0600, nullptr, ""},
      {"s3cret\n", 0600, "s3cret", ""},
      {"s3cret", 0400, "s3cret", ""},
      {"s3cret\r\nsecond line\n", 0600, "s3cret", ""},
      {"pass word with blanks\n", 0600, "pass word with blanks", ""},
      {"\nlater\n", 0600, nullptr, path + " holds no password on its first line"},
      {"", 0600, nullptr, path + " holds no password on its first line"},
      {"s3cret\n", 0640, nullptr,
       path + " may be read by other users: make it the server's own (chmod 600 " + path + ")"},
      {"s3cret\n", 0604, nullptr,
       path + " may be read by other users: make it the server's own (chmod 600 " + path + ")"},
      {"s3cret\n", 0620, nullptr,
       path + " may be read by other users: make it the server's own (chmod 600 " + path + ")"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(path);
    if (c.text != nullptr) WriteFile(path, c.text, c.mode);
    const RelayPasswordReading reading = ReadRelayPassword(folder);
    EXPECT_EQ(reading.password.has_value(), c.password != nullptr) << (c.text ? c.text : "(none)") << c.mode;
    if (reading.password && c.password) {
      EXPECT_EQ(*reading.password, c.password);
    }
    EXPECT_EQ(reading.error, c.error) << (c.text ? c.text : "(none)");
    // A refusal names the file, never what it holds.
    EXPECT_EQ(reading.error.find("s3cret"), std::string::npos);
  }
  // A link is not followed, a folder is no file.
  std::filesystem::remove(path);
  WriteFile(dir.path() / "elsewhere", "s3cret\n", 0600);
  std::filesystem::create_symlink(dir.path() / "elsewhere", path);
  EXPECT_FALSE(ReadRelayPassword(folder).password);
  EXPECT_FALSE(ReadRelayPassword(folder).error.empty());
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_EQ(ReadRelayPassword(folder).error, path + " is not a file");
}

TEST(RelayPasswordTest, WrittenWholeForTheServerOnlyAndRemoved) {
  test::TempDir dir;
  const std::string folder = dir.path().string();
  ::umask(022);  // qzctl's own: the file is 0600 all the same
  ASSERT_EQ(WriteRelayPassword(folder, "first"), "");
  ASSERT_EQ(WriteRelayPassword(folder, "s3cret"), "");
  struct stat info {};
  ASSERT_EQ(::stat(RelayPasswordPath(folder).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadRelayPassword(folder).password, "s3cret");
  EXPECT_EQ(WriteRelayPassword(folder, ""), "the password must be one line of text");
  EXPECT_EQ(WriteRelayPassword(folder, "two\nlines"), "the password must be one line of text");
  EXPECT_EQ(ReadRelayPassword(folder).password, "s3cret");
  EXPECT_EQ(RemoveRelayPassword(folder), "");
  EXPECT_EQ(RemoveRelayPassword(folder), "");
  EXPECT_FALSE(std::filesystem::exists(RelayPasswordPath(folder)));
}

// At start-up: no relay, a usable one, and the problems that keep it from
// being used (zelkomail refuses to start on them).
TEST(RelayPasswordTest, MakeRelayHostSaysWhatStopsIt) {
  test::TempDir dir;
  const std::string folder = dir.path().string();
  EXPECT_EQ(MakeRelayHost(RelaySetting{}, folder), nullptr);

  RelaySetting setting{"relay.test", 587, "alice", ""};
  auto relay = MakeRelayHost(setting, folder);
  ASSERT_NE(relay, nullptr);
  EXPECT_EQ(relay->problem, "ZELKOMAIL_RELAY_USER is set, but there is no " + RelayPasswordPath(folder));

  WriteFile(RelayPasswordPath(folder), "s3cret\n", 0644);
  relay = MakeRelayHost(setting, folder);
  EXPECT_NE(relay->problem.find("may be read by other users"), std::string::npos) << relay->problem;

  ::chmod(RelayPasswordPath(folder).c_str(), 0600);
  relay = MakeRelayHost(setting, folder);
  EXPECT_EQ(relay->problem, "");
  EXPECT_EQ(relay->password, "s3cret");
  EXPECT_NE(relay->tls, nullptr);

  setting.caFile = folder + "/missing-ca.pem";
  relay = MakeRelayHost(setting, folder);
  EXPECT_EQ(relay->problem, "cannot read the certificates of " + setting.caFile);
  EXPECT_EQ(relay->tls, nullptr);

  // Without a user no password is read, nor needed.
  std::filesystem::remove(RelayPasswordPath(folder));
  relay = MakeRelayHost(RelaySetting{"relay.test", 465, "", ""}, folder);
  EXPECT_EQ(relay->problem, "");
  EXPECT_EQ(relay->password, "");
}

}  // namespace
}  // namespace zelko::mail
