// The limits read from the environment: defaults, each variable, and the
// line that refuses a bad value; one setting written into the file.
#include "mailserver/context/mail_limits.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/fd_io.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace zelko::mail {
namespace {

using namespace std::chrono_literals;

constexpr const char* kVariables[] = {
    "ZELKOMAIL_MAX_RECIPIENTS", "ZELKOMAIL_MAX_CONNECTIONS", "ZELKOMAIL_MAX_CONNECTIONS_PER_CLIENT",
    "ZELKOMAIL_IDLE_TIMEOUT",   "ZELKOMAIL_MAX_DELIVERIES",  "ZELKOMAIL_RETRY_DELAYS",
    "ZELKOMAIL_PACING",         "ZELKOMAIL_MAX_MESSAGE_SIZE"};

// Every test starts without the variables; each gets its earlier value back
// at the end.
class MailLimitsTest : public ::testing::Test {
 protected:
  MailLimitsTest() {
    for (const char* name : kVariables) m_cleared.emplace_back(name, std::nullopt);
  }
  std::deque<test::ScopedEnv> m_cleared;
};

TEST_F(MailLimitsTest, DefaultsWithoutVariables) {
  LimitsReading reading = LimitsFromEnvironment();
  ASSERT_TRUE(reading.limits);
  EXPECT_EQ(reading.limits->maxRecipients, 1000u);
  EXPECT_EQ(reading.limits->maxConnections, 500u);
  EXPECT_EQ(reading.limits->maxConnectionsPerClient, 50u);
  EXPECT_EQ(reading.limits->idleLimit, 5min);
  EXPECT_EQ(reading.limits->maxDeliveries, 100u);
  EXPECT_EQ(reading.limits->retry.DelayAfter(1), 5min);
  EXPECT_EQ(reading.limits->pacing.command, 30ms);
  EXPECT_EQ(reading.limits->pacing.deliveryStart, 100ms);
  EXPECT_EQ(reading.limits->maxMessageSize, 3145728);
}

TEST_F(MailLimitsTest, PacingOffRemovesEveryWait) {
  test::ScopedEnv pacing("ZELKOMAIL_PACING", "off");
  LimitsReading reading = LimitsFromEnvironment();
  ASSERT_TRUE(reading.limits) << reading.error;
  const Pacing& p = reading.limits->pacing;
  for (auto wait :
       {p.accept, p.command, p.recipient, p.afterRead, p.skipEntry, p.afterStart, p.deliveryStart, p.nowStamp})
    EXPECT_EQ(wait, 0ms);
  pacing.Set("on");
  reading = LimitsFromEnvironment();
  ASSERT_TRUE(reading.limits) << reading.error;
  EXPECT_EQ(reading.limits->pacing.accept, 30ms);
}

TEST_F(MailLimitsTest, EachVariableChangesItsLimit) {
  const test::ScopedEnv recipients("ZELKOMAIL_MAX_RECIPIENTS", "20");
  const test::ScopedEnv connections("ZELKOMAIL_MAX_CONNECTIONS", "1000000");
  const test::ScopedEnv perClient("ZELKOMAIL_MAX_CONNECTIONS_PER_CLIENT", "1");
  const test::ScopedEnv idle("ZELKOMAIL_IDLE_TIMEOUT", "30");
  const test::ScopedEnv deliveries("ZELKOMAIL_MAX_DELIVERIES", "7");
  const test::ScopedEnv delays("ZELKOMAIL_RETRY_DELAYS", "0");
  const test::ScopedEnv size("ZELKOMAIL_MAX_MESSAGE_SIZE", "2147483646");
  LimitsReading reading = LimitsFromEnvironment();
  ASSERT_TRUE(reading.limits) << reading.error;
  EXPECT_EQ(reading.limits->maxRecipients, 20u);
  EXPECT_EQ(reading.limits->maxConnections, 1000000u);
  EXPECT_EQ(reading.limits->maxConnectionsPerClient, 1u);
  EXPECT_EQ(reading.limits->idleLimit, 30s);
  EXPECT_EQ(reading.limits->maxDeliveries, 7u);
  EXPECT_EQ(reading.limits->retry.DelayAfter(1), 0s);
  EXPECT_EQ(reading.limits->retry.DelayAfter(-3), 0s);
  EXPECT_EQ(reading.limits->maxMessageSize, 2147483646);
}

TEST_F(MailLimitsTest, RefusesWhatIsNotANumber) {
  struct Case {
    const char* name;
    const char* value;
    const char* error;
  };
  const Case cases[] = {
      {"ZELKOMAIL_MAX_RECIPIENTS", "0", "ZELKOMAIL_MAX_RECIPIENTS is not a number from 1 to 1000000: \"0\""},
      {"ZELKOMAIL_MAX_CONNECTIONS", "", "ZELKOMAIL_MAX_CONNECTIONS is not a number from 1 to 1000000: \"\""},
      {"ZELKOMAIL_MAX_CONNECTIONS_PER_CLIENT", "5 ",
       "ZELKOMAIL_MAX_CONNECTIONS_PER_CLIENT is not a number from 1 to 1000000: \"5 \""},
      {"ZELKOMAIL_MAX_DELIVERIES", "1000001",
       "ZELKOMAIL_MAX_DELIVERIES is not a number from 1 to 1000000: \"1000001\""},
      {"ZELKOMAIL_IDLE_TIMEOUT", "5m", "ZELKOMAIL_IDLE_TIMEOUT is not a number of seconds from 1 to 1000000: \"5m\""},
      {"ZELKOMAIL_RETRY_DELAYS", "60,,120",
       "ZELKOMAIL_RETRY_DELAYS is not a comma-separated list of seconds: \"60,,120\""},
      {"ZELKOMAIL_PACING", "OFF", "ZELKOMAIL_PACING is not \"on\" or \"off\": \"OFF\""},
      {"ZELKOMAIL_MAX_MESSAGE_SIZE", "2147483647",
       "ZELKOMAIL_MAX_MESSAGE_SIZE is not a number of bytes from 1 to 2147483646: \"2147483647\""},
  };
  for (const Case& c : cases) {
    const test::ScopedEnv variable(c.name, c.value);
    LimitsReading reading = LimitsFromEnvironment();
    EXPECT_FALSE(reading.limits) << c.name;
    EXPECT_EQ(reading.error, c.error);
  }
}

// zelkomail.conf: NAME=value lines of the settings, comments and blank lines;
// the first bad line is refused with its number.
TEST_F(MailLimitsTest, TheSettingsFileIsReadLineByLine) {
  SettingsFile file = ParseSettingsFile(
      "# limits of this server\n\nZELKOMAIL_MAX_RECIPIENTS=20\r\n  ZELKOMAIL_PACING = off "
      "\nZELKOMAIL_MAX_RECIPIENTS=30\n");
  ASSERT_EQ(file.error, "");
  EXPECT_EQ(file.values.at("ZELKOMAIL_MAX_RECIPIENTS"), (std::pair<std::string, int>{"30", 5}));
  EXPECT_EQ(file.values.at("ZELKOMAIL_PACING"), (std::pair<std::string, int>{"off", 4}));
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"ZELKOMAIL_PORT=25\n", "zelkomail.conf line 1: not a setting: \"ZELKOMAIL_PORT=25\""},
      {"#\nZELKOMAIL_PACING\n", "zelkomail.conf line 2: not a setting: \"ZELKOMAIL_PACING\""},
      {"zelkomail_pacing=on", "zelkomail.conf line 1: not a setting: \"zelkomail_pacing=on\""},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseSettingsFile(c.text).error, c.error) << c.text;
}

// The file changes the defaults, the environment wins over the file, and a
// bad value of the file is refused with its line.
TEST_F(MailLimitsTest, TheEnvironmentWinsOverTheFile) {
  SettingsFile file = ParseSettingsFile("ZELKOMAIL_MAX_RECIPIENTS=20\nZELKOMAIL_IDLE_TIMEOUT=60\n");
  const test::ScopedEnv idle("ZELKOMAIL_IDLE_TIMEOUT", "30");
  LimitsReading reading = LimitsFromSettings(file);
  ASSERT_TRUE(reading.limits) << reading.error;
  EXPECT_EQ(reading.limits->maxRecipients, 20u);
  EXPECT_EQ(reading.limits->idleLimit, 30s);
  EXPECT_EQ(LimitsFromSettings(file, false).limits->idleLimit, 60s);

  reading = LimitsFromSettings(ParseSettingsFile("\nZELKOMAIL_PACING=OFF\n"));
  EXPECT_FALSE(reading.limits);
  EXPECT_EQ(reading.error, "zelkomail.conf line 2: ZELKOMAIL_PACING is not \"on\" or \"off\": \"OFF\"");
}

// What `work` says, run by a user who is not root: this process when it is
// not, else a child that has become nobody.
std::string AsAnotherUser(const std::function<std::string()>& work) {
  if (::geteuid() != 0) return work();
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    const std::string said = work();
    ::_exit(WriteAll(fds[1], said) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string said;
  char chunk[512];
  for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) said.append(chunk, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? said : "the child failed";
}

std::optional<std::string> FileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// WriteSetting: the setting's first line replaced where it stands (a later
// one, which would win, dropped), or one added at the end; every other line
// kept. A bad name, value or file writes nothing.
TEST_F(MailLimitsTest, WriteSettingChangesOneLine) {
  test::TempDir dir;
  const std::filesystem::path path = dir.path() / kSettingsFileName;
  struct Case {
    const char* before;  // nullptr: no file
    const char* name;
    const char* value;
    SettingWrite result;
    const char* after;  // nullptr: as before
    const char* error;
  };
  const Case cases[] = {
      {nullptr, "ZELKOMAIL_PACING", "off", SettingWrite::Done, "ZELKOMAIL_PACING=off\n", ""},
      {"# mine\nZELKOMAIL_MAX_RECIPIENTS=20\n", "ZELKOMAIL_IDLE_TIMEOUT", "60", SettingWrite::Done,
       "# mine\nZELKOMAIL_MAX_RECIPIENTS=20\nZELKOMAIL_IDLE_TIMEOUT=60\n", ""},
      {"# mine\n  ZELKOMAIL_MAX_RECIPIENTS = 5\n\nZELKOMAIL_PACING=on\nZELKOMAIL_MAX_RECIPIENTS=7\n",
       "ZELKOMAIL_MAX_RECIPIENTS", "30", SettingWrite::Done,
       "# mine\nZELKOMAIL_MAX_RECIPIENTS=30\n\nZELKOMAIL_PACING=on\n", ""},
      {"ZELKOMAIL_MAX_CONNECTIONS_PER_CLIENT=5\n", "ZELKOMAIL_MAX_CONNECTIONS", "9", SettingWrite::Done,
       "ZELKOMAIL_MAX_CONNECTIONS_PER_CLIENT=5\nZELKOMAIL_MAX_CONNECTIONS=9\n", ""},
      {"ZELKOMAIL_PACING=on", "ZELKOMAIL_MAX_DELIVERIES", "7", SettingWrite::Done,
       "ZELKOMAIL_PACING=on\nZELKOMAIL_MAX_DELIVERIES=7\n", ""},
      {"ZELKOMAIL_PACING=on\n", "ZELKOMAIL_PORT", "25", SettingWrite::NotASetting, nullptr,
       "not a setting: ZELKOMAIL_PORT"},
      {"ZELKOMAIL_PACING=on\n", "ZELKOMAIL_PACING", "OFF", SettingWrite::BadValue, nullptr,
       "ZELKOMAIL_PACING is not \"on\" or \"off\": \"OFF\""},
      {nullptr, "ZELKOMAIL_RETRY_DELAYS", "60\nZELKOMAIL_PACING=off", SettingWrite::BadValue, nullptr,
       "ZELKOMAIL_RETRY_DELAYS is not a comma-separated list of seconds: \"60\nZELKOMAIL_PACING=off\""},
      {"ZELKOMAIL_PACING=on\nBAD LINE\n", "ZELKOMAIL_PACING", "off", SettingWrite::BadFile, nullptr,
       "zelkomail.conf line 2: not a setting: \"BAD LINE\""},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(path);
    if (c.before != nullptr) std::ofstream(path, std::ios::binary) << c.before;
    const SettingWritten written = WriteSetting(path.string(), c.name, c.value);
    EXPECT_EQ(written.result, c.result) << c.name << "=" << c.value;
    EXPECT_EQ(written.error, c.error);
    const char* after = c.after != nullptr ? c.after : c.before;
    EXPECT_EQ(FileText(path), after != nullptr ? std::optional<std::string>(after) : std::nullopt)
        << c.name << "=" << c.value;
  }

  // The value is checked alone: a bad variable of the environment is no reason.
  std::filesystem::remove(path);
  const test::ScopedEnv pacing("ZELKOMAIL_PACING", "OFF");
  EXPECT_EQ(WriteSetting(path.string(), "ZELKOMAIL_MAX_RECIPIENTS", "5").result, SettingWrite::Done);
  EXPECT_EQ(FileText(path), "ZELKOMAIL_MAX_RECIPIENTS=5\n");

  // A folder where the file's folder should be: nothing can be written.
  std::filesystem::remove(path);
  const std::filesystem::path inner = dir.path() / "file" / kSettingsFileName;
  test::WriteFile(dir.path() / "file", "");
  const SettingWritten unwritable = WriteSetting(inner.string(), "ZELKOMAIL_PACING", "off");
  EXPECT_EQ(unwritable.result, SettingWrite::NotWritten);
  EXPECT_EQ(unwritable.error, "cannot lock " + inner.string() + ".lock: Not a directory");
}

// A settings file that is there but cannot be read is an error that names
// it, never an empty file: not read by zelkomail, not listed as defaults,
// not overwritten by a writer.
TEST_F(MailLimitsTest, ASettingsFileThatCannotBeReadIsAnError) {
  test::TempDir dir;
  const std::filesystem::path path = dir.path() / kSettingsFileName;
  const std::filesystem::path target = dir.path() / "elsewhere.conf";
  const std::string kept = "# mine\nZELKOMAIL_MAX_RECIPIENTS=20\nZELKOMAIL_PACING=off\n";
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string error;  // after "cannot read PATH: "
  };
  const Case cases[] = {
      {"a folder", [&] { std::filesystem::create_directory(path); }, "Is a directory"},
      {"a link to nothing", [&] { std::filesystem::create_symlink(target, path); }, "No such file or directory"},
      {"a link to a folder",
       [&] {
         std::filesystem::create_directory(target);
         std::filesystem::create_symlink(target, path);
       },
       "Is a directory"},
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(path);
    std::filesystem::remove_all(target);
    c.make();
    const std::string error = "cannot read " + path.string() + ": " + c.error;
    const SettingsFile file = ReadSettingsFile(path.string());
    EXPECT_EQ(file.error, error);
    EXPECT_TRUE(file.values.empty());
    const SettingWritten written = WriteSetting(path.string(), "ZELKOMAIL_IDLE_TIMEOUT", "60");
    EXPECT_EQ(written.result, SettingWrite::BadFile);
    EXPECT_EQ(written.error, error);
    EXPECT_FALSE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
  }

  // A file (or a link to one) this user may not read. Root reads it all the
  // same, so then the reader is a child that has become nobody.
  std::filesystem::remove_all(path);
  std::filesystem::remove_all(target);
  std::filesystem::remove(path.string() + ".lock");  // root's
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link to an unreadable file" : "an unreadable file");
    std::filesystem::remove_all(path);
    test::WriteFile(link ? target : path, kept);
    if (link) std::filesystem::create_symlink(target, path);
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    std::filesystem::permissions(link ? target : path, std::filesystem::perms::all);
    // The reader reaches the folder: only the file's mode stands in its way.
    if (AsAnotherUser([&] { return ReadSettingsFile(path.string()).error; }) != "")
      GTEST_SKIP() << "nobody cannot reach " << dir.path();
    std::filesystem::permissions(link ? target : path, std::filesystem::perms::none);
    const std::string error = "cannot read " + path.string() + ": Permission denied";
    EXPECT_EQ(AsAnotherUser([&] { return ReadSettingsFile(path.string()).error; }), error);
    EXPECT_EQ(AsAnotherUser([&] { return WriteSetting(path.string(), "ZELKOMAIL_IDLE_TIMEOUT", "60").error; }), error);
    std::filesystem::permissions(link ? target : path, std::filesystem::perms::owner_read);
    EXPECT_EQ(FileText(path), kept);
  }
}

}  // namespace
}  // namespace zelko::mail
