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

// Every variable the limits read; clearing them all keeps the test machine's environment out of
// the results.
constexpr const char* kVariables[] = {
    "ZELKOMAIL_MAX_RECIPIENTS", "ZELKOMAIL_MAX_CONNECTIONS",  "ZELKOMAIL_MAX_CONNECTIONS_PER_CLIENT",
    "ZELKOMAIL_IDLE_TIMEOUT",   "ZELKOMAIL_MAX_DELIVERIES",   "ZELKOMAIL_RETRY_DELAYS",
    "ZELKOMAIL_PACING",         "ZELKOMAIL_MAX_MESSAGE_SIZE", "ZELKOMAIL_RELAY_HOST",
    "ZELKOMAIL_RELAY_USER",     "ZELKOMAIL_RELAY_CA_FILE",    "ZELKOMAIL_INBOUND_CHECKS",
    "ZELKOMAIL_DNSBL"};

// Every test starts without the variables; each gets its earlier value back
// at the end.
class MailLimitsTest : public ::testing::Test {
 protected:
  // A ScopedEnv given nullopt unsets its variable for the fixture's life.
  MailLimitsTest() {
    for (const char* name : kVariables) m_cleared.emplace_back(name, std::nullopt);
  }
  // A deque, since emplace_back never moves the ScopedEnv objects already held.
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
  // With no variable, the first retry waits five minutes.
  EXPECT_EQ(reading.limits->retry.DelayAfter(1), 5min);
  EXPECT_EQ(reading.limits->pacing.command, 30ms);
  EXPECT_EQ(reading.limits->pacing.deliveryStart, 100ms);
  // 3145728 bytes is 3 × 1024 × 1024.
  EXPECT_EQ(reading.limits->maxMessageSize, 3145728);
  EXPECT_TRUE(reading.limits->inboundChecks);
  EXPECT_TRUE(reading.limits->dnsblZones.empty());
}

TEST_F(MailLimitsTest, InboundChecksAndBlocklists) {
  test::ScopedEnv checks("ZELKOMAIL_INBOUND_CHECKS", "off");
  // Zone names come out lower-cased and without a trailing dot; a space after the comma is
  // allowed.
  test::ScopedEnv zones("ZELKOMAIL_DNSBL", "bl.Example.net, zen.example.org.");
  LimitsReading reading = LimitsFromEnvironment();
  ASSERT_TRUE(reading.limits) << reading.error;
  EXPECT_FALSE(reading.limits->inboundChecks);
  EXPECT_EQ(reading.limits->dnsblZones, (std::vector<std::string>{"bl.example.net", "zen.example.org"}));
  // Empty or blank text is an empty list (nullopt marks a refusal); an empty item, a trailing
  // comma, a space or ';' inside a name, and empty labels are all refused.
  const std::pair<const char*, std::optional<std::vector<std::string>>> texts[] = {
      {"", std::vector<std::string>{}},
      {"  ", std::vector<std::string>{}},
      {"a.test", std::vector<std::string>{"a.test"}},
      {"a.test,,b.test", std::nullopt},
      {"a.test,", std::nullopt},
      {"a test", std::nullopt},
      {"a.test;rm", std::nullopt},
      {"..", std::nullopt},
      {"a..test", std::nullopt},
  };
  for (const auto& [text, zoneList] : texts) EXPECT_EQ(ParseDnsblZones(text), zoneList) << text;
}

TEST_F(MailLimitsTest, PacingOffRemovesEveryWait) {
  // "off" makes every pacing wait zero and turns on both delivery options; "on" gives the
  // defaults.
  test::ScopedEnv pacing("ZELKOMAIL_PACING", "off");
  LimitsReading reading = LimitsFromEnvironment();
  ASSERT_TRUE(reading.limits) << reading.error;
  const Pacing& p = reading.limits->pacing;
  for (auto wait :
       {p.accept, p.command, p.recipient, p.afterRead, p.skipEntry, p.afterStart, p.deliveryStart, p.nowStamp})
    EXPECT_EQ(wait, 0ms);
  // The delivery options the setting stands for, read in the same place.
  EXPECT_TRUE(reading.limits->delivery.keepConnections);
  EXPECT_TRUE(reading.limits->delivery.wakeOnQueued);
  // The same ScopedEnv changes the variable in place.
  pacing.Set("on");
  reading = LimitsFromEnvironment();
  ASSERT_TRUE(reading.limits) << reading.error;
  EXPECT_EQ(reading.limits->pacing.accept, 30ms);
  EXPECT_FALSE(reading.limits->delivery.keepConnections);
  EXPECT_FALSE(reading.limits->delivery.wakeOnQueued);
}

TEST_F(MailLimitsTest, EachVariableChangesItsLimit) {
  // Values at the edges: 1 and 1000000 for counts, 2147483646 for the message size.
  const test::ScopedEnv recipients("ZELKOMAIL_MAX_RECIPIENTS", "20");
  const test::ScopedEnv connections("ZELKOMAIL_MAX_CONNECTIONS", "1000000");
  const test::ScopedEnv perClient("ZELKOMAIL_MAX_CONNECTIONS_PER_CLIENT", "1");
  const test::ScopedEnv idle("ZELKOMAIL_IDLE_TIMEOUT", "30");
  const test::ScopedEnv deliveries("ZELKOMAIL_MAX_DELIVERIES", "7");
  // A list of one zero gives a zero delay for every attempt, even a negative one.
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

// Each error quotes the raw value; "5 " with its trailing space and 2147483647, one above the size
// limit, are refused like non-numbers.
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
      {"ZELKOMAIL_INBOUND_CHECKS", "no", "ZELKOMAIL_INBOUND_CHECKS is not \"on\" or \"off\": \"no\""},
      {"ZELKOMAIL_DNSBL", "bl.test;x", "ZELKOMAIL_DNSBL is not a comma-separated list of DNS zones: \"bl.test;x\""},
      {"ZELKOMAIL_MAX_MESSAGE_SIZE", "2147483647",
       "ZELKOMAIL_MAX_MESSAGE_SIZE is not a number of bytes from 1 to 2147483646: \"2147483647\""},
  };
  for (const Case& c : cases) {
    // Only this variable is set, the fixture having cleared the rest, so the error can only be
    // about it.
    const test::ScopedEnv variable(c.name, c.value);
    LimitsReading reading = LimitsFromEnvironment();
    EXPECT_FALSE(reading.limits) << c.name;
    EXPECT_EQ(reading.error, c.error);
  }
}

// zelkomail.conf: NAME=value lines of the settings, comments and blank lines;
// the first bad line is refused with its number.
TEST_F(MailLimitsTest, TheSettingsFileIsReadLineByLine) {
  // Lines: 1 comment, 2 blank, 3 RECIPIENTS=20 (with CRLF), 4 PACING with spaces around name, '='
  // and value, 5 RECIPIENTS=30; the later duplicate wins and is kept with its line number 5.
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
  // An unknown name, a name without '=', and a name in lower case are each refused with their
  // line.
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
  // The file sets both; the environment then overrides only the idle timeout.
  SettingsFile file = ParseSettingsFile("ZELKOMAIL_MAX_RECIPIENTS=20\nZELKOMAIL_IDLE_TIMEOUT=60\n");
  const test::ScopedEnv idle("ZELKOMAIL_IDLE_TIMEOUT", "30");
  LimitsReading reading = LimitsFromSettings(file);
  ASSERT_TRUE(reading.limits) << reading.error;
  EXPECT_EQ(reading.limits->maxRecipients, 20u);
  EXPECT_EQ(reading.limits->idleLimit, 30s);
  // With false as the second argument the environment is not read, so the file's 60 seconds stand.
  EXPECT_EQ(LimitsFromSettings(file, false).limits->idleLimit, 60s);

  // A bad value read from the file is refused with its line number before the variable's usual
  // message.
  reading = LimitsFromSettings(ParseSettingsFile("\nZELKOMAIL_PACING=OFF\n"));
  EXPECT_FALSE(reading.limits);
  EXPECT_EQ(reading.error, "zelkomail.conf line 2: ZELKOMAIL_PACING is not \"on\" or \"off\": \"OFF\"");
}

// What `work` says, run by a user who is not root: this process when it is
// not, else a child that has become nobody.
std::string AsAnotherUser(const std::function<std::string()>& work) {
  // A process that is not root already meets the file's mode, so `work` runs here.
  if (::geteuid() != 0) return work();
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    // Groups are dropped before the user id changes, since after setuid to 65534 the process may
    // no longer change its groups; any failure exits 1.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    // The child sends its text through the pipe, and its exit code says whether the whole text was
    // written.
    const std::string said = work();
    ::_exit(WriteAll(fds[1], said) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string said;
  char chunk[512];
  // Reads to end of file, which comes once the child exits; the parent closed its own write end
  // first so that can happen.
  for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) said.append(chunk, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The child's text counts only after a clean exit with status 0.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? said : "the child failed";
}

// nullopt when the file cannot be opened, so a missing file differs from an empty one.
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
    // nullptr means no file exists before the write.
    const char* before;  // nullptr: no file
    const char* name;
    const char* value;
    SettingWrite result;
    // nullptr means the file must be left exactly as before.
    const char* after;  // nullptr: as before
    const char* error;
  };
  // The replaced line is written as NAME=value without the old spaces; a file without a final
  // newline gets one before the added line; a value holding a newline is refused, so it can never
  // add a second line.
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
      {"ZELKOMAIL_PACING=on\n", "ZELKOMAIL_DNSBL", "zen.example.org,bl.example.net", SettingWrite::Done,
       "ZELKOMAIL_PACING=on\nZELKOMAIL_DNSBL=zen.example.org,bl.example.net\n", ""},
      {nullptr, "ZELKOMAIL_INBOUND_CHECKS", "off", SettingWrite::Done, "ZELKOMAIL_INBOUND_CHECKS=off\n", ""},
      {nullptr, "ZELKOMAIL_DNSBL", "bl.test\nZELKOMAIL_INBOUND_CHECKS=off", SettingWrite::BadValue, nullptr,
       "ZELKOMAIL_DNSBL is not a comma-separated list of DNS zones: \"bl.test\nZELKOMAIL_INBOUND_CHECKS=off\""},
      {"ZELKOMAIL_PACING=on\nBAD LINE\n", "ZELKOMAIL_PACING", "off", SettingWrite::BadFile, nullptr,
       "zelkomail.conf line 2: not a setting: \"BAD LINE\""},
  };
  for (const Case& c : cases) {
    // Each case starts from its own file, or none.
    std::filesystem::remove(path);
    if (c.before != nullptr) std::ofstream(path, std::ios::binary) << c.before;
    const SettingWritten written = WriteSetting(path.string(), c.name, c.value);
    EXPECT_EQ(written.result, c.result) << c.name << "=" << c.value;
    EXPECT_EQ(written.error, c.error);
    // A refused write must leave the file, or its absence, as it was.
    const char* after = c.after != nullptr ? c.after : c.before;
    EXPECT_EQ(FileText(path), after != nullptr ? std::optional<std::string>(after) : std::nullopt)
        << c.name << "=" << c.value;
  }

  // The value is checked alone: a bad variable of the environment is no reason.
  std::filesystem::remove(path);
  // WriteSetting checks only the value it is given, so the environment's bad "OFF" does not stop
  // it.
  const test::ScopedEnv pacing("ZELKOMAIL_PACING", "OFF");
  EXPECT_EQ(WriteSetting(path.string(), "ZELKOMAIL_MAX_RECIPIENTS", "5").result, SettingWrite::Done);
  EXPECT_EQ(FileText(path), "ZELKOMAIL_MAX_RECIPIENTS=5\n");

  // A folder where the file's folder should be: nothing can be written.
  std::filesystem::remove(path);
  // The would-be folder is a regular file, so creating the lock file beside the settings file
  // fails with ENOTDIR, and the error names that lock file.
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
  // Each case leaves `path` as something other than a readable regular file; a named pipe is
  // refused by its type.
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
    // remove_all, since an earlier case may have left a folder or a link there.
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
    // symlink_status looks at `path` itself: the failed writer must not have replaced it with a
    // regular file.
    EXPECT_FALSE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
  }

  // A file (or a link to one) this user may not read. Root reads it all the
  // same, so then the reader is a child that has become nobody.
  std::filesystem::remove_all(path);
  std::filesystem::remove_all(target);
  // The lock file root's writes left behind; removed so the child's WriteSetting makes its own.
  std::filesystem::remove(path.string() + ".lock");  // root's
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link to an unreadable file" : "an unreadable file");
    std::filesystem::remove_all(path);
    test::WriteFile(link ? target : path, kept);
    if (link) std::filesystem::create_symlink(target, path);
    // Full permissions first, so the probe just below tests only whether the child reaches the
    // folder.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    std::filesystem::permissions(link ? target : path, std::filesystem::perms::all);
    // The reader reaches the folder: only the file's mode stands in its way.
    if (AsAnotherUser([&] { return ReadSettingsFile(path.string()).error; }) != "")
      GTEST_SKIP() << "nobody cannot reach " << dir.path();
    // Now the file's mode is the only thing in the child's way.
    std::filesystem::permissions(link ? target : path, std::filesystem::perms::none);
    const std::string error = "cannot read " + path.string() + ": Permission denied";
    EXPECT_EQ(AsAnotherUser([&] { return ReadSettingsFile(path.string()).error; }), error);
    EXPECT_EQ(AsAnotherUser([&] { return WriteSetting(path.string(), "ZELKOMAIL_IDLE_TIMEOUT", "60").error; }), error);
    // Made readable again so FileText can check that the refused writer changed nothing.
    std::filesystem::permissions(link ? target : path, std::filesystem::perms::owner_read);
    EXPECT_EQ(FileText(path), kept);
  }
}

}  // namespace
}  // namespace zelko::mail

namespace zelko::mail {
namespace {

// host[:port]: the one reading of the relay's place; 587 unless given, 465
// is TLS from the first byte, anything else is refused.
TEST(RelayHostSettingTest, ParseRelayHostReadsHostAndPort) {
  struct Case {
    const char* text;
    bool valid;
    const char* host;
    std::uint16_t port;
    bool implicitTls;
  };
  // Empty text is valid but means no relay; 587 is the default port and only 465 is implicit TLS;
  // an empty, zero, out-of-range or non-digit port, a host starting with '-', spaces, '/', a
  // newline and a bracketed IPv6 literal are all refused.
  const Case cases[] = {
      {"", true, "", 587, false},
      {"smtp.provider.test", true, "smtp.provider.test", 587, false},
      {"smtp.provider.test:587", true, "smtp.provider.test", 587, false},
      {"smtp.provider.test:465", true, "smtp.provider.test", 465, true},
      {"smtp.provider.test:2525", true, "smtp.provider.test", 2525, false},
      {"198.51.100.9:25", true, "198.51.100.9", 25, false},
      {"mail_relay-1.test", true, "mail_relay-1.test", 587, false},
      {"smtp.provider.test:", false, "", 0, false},
      {"smtp.provider.test:0", false, "", 0, false},
      {"smtp.provider.test:65536", false, "", 0, false},
      {"smtp.provider.test:58x", false, "", 0, false},
      {":587", false, "", 0, false},
      {"-relay.test", false, "", 0, false},
      {"relay test", false, "", 0, false},
      {"relay.test/path", false, "", 0, false},
      {"relay.test\nZELKOMAIL_PACING=off", false, "", 0, false},
      {"[2001:db8::1]:587", false, "", 0, false},
  };
  for (const Case& c : cases) {
    std::optional<RelaySetting> relay = ParseRelayHost(c.text);
    ASSERT_EQ(relay.has_value(), c.valid) << c.text;
    if (!relay) continue;
    EXPECT_EQ(relay->host, c.host) << c.text;
    EXPECT_EQ(relay->port, c.port) << c.text;
    EXPECT_EQ(relay->ImplicitTls(), c.implicitTls) << c.text;
    // A relay is in use exactly when its host is non-empty.
    EXPECT_EQ(relay->InUse(), *c.host != '\0') << c.text;
  }
}

TEST(RelayHostSettingTest, RelaySettingsAreReadAndRefused) {
  // Not the fixture, so the variables are cleared here the same way.
  std::deque<test::ScopedEnv> cleared;
  for (const char* name : kVariables) cleared.emplace_back(name, std::nullopt);
  LimitsReading reading = LimitsFromSettings(
      ParseSettingsFile("ZELKOMAIL_RELAY_HOST=smtp.provider.test:465\nZELKOMAIL_RELAY_USER=alice@zelko.test\n"
                        "ZELKOMAIL_RELAY_CA_FILE=/etc/zelko/ca.pem\n"));
  ASSERT_TRUE(reading.limits) << reading.error;
  EXPECT_EQ(reading.limits->relay.host, "smtp.provider.test");
  EXPECT_EQ(reading.limits->relay.port, 465);
  EXPECT_EQ(reading.limits->relay.user, "alice@zelko.test");
  EXPECT_EQ(reading.limits->relay.caFile, "/etc/zelko/ca.pem");
  // An empty settings file gives no relay.
  EXPECT_FALSE(LimitsFromSettings(SettingsFile{}).limits->relay.InUse());

  struct Case {
    const char* file;
    const char* error;
  };
  // Relay values from the file are refused with their line: a port above 65535 and a CA path that
  // is not absolute.
  const Case refused[] = {
      {"ZELKOMAIL_RELAY_HOST=relay.test:99999\n",
       "zelkomail.conf line 1: ZELKOMAIL_RELAY_HOST is not host[:port]: \"relay.test:99999\""},
      {"\nZELKOMAIL_RELAY_CA_FILE=ca.pem\n",
       "zelkomail.conf line 2: ZELKOMAIL_RELAY_CA_FILE is not an absolute path: \"ca.pem\""},
  };
  for (const Case& c : refused) {
    LimitsReading bad = LimitsFromSettings(ParseSettingsFile(c.file));
    EXPECT_FALSE(bad.limits) << c.file;
    EXPECT_EQ(bad.error, c.error);
  }
  // A user name from the environment holding CR LF is refused, even with an empty file.
  test::ScopedEnv user("ZELKOMAIL_RELAY_USER", "alice\r\nMAIL FROM:<x>");
  EXPECT_FALSE(LimitsFromSettings(SettingsFile{}).limits);
}

// RemoveSetting: every line of the setting goes, the others stay; a file
// without it, or no file, stays as it is.
TEST(RelayHostSettingTest, RemoveSettingDropsEveryLineOfIt) {
  test::TempDir dir;
  const std::filesystem::path path = dir.path() / kSettingsFileName;
  // The second ZELKOMAIL_RELAY_HOST line has spaces around name and '=' and must still be found.
  std::ofstream(path, std::ios::binary)
      << "# mine\nZELKOMAIL_RELAY_HOST=a.test\nZELKOMAIL_PACING=off\n ZELKOMAIL_RELAY_HOST = b.test\n";
  EXPECT_EQ(RemoveSetting(path.string(), "ZELKOMAIL_RELAY_HOST").result, SettingWrite::Done);
  EXPECT_EQ(FileText(path), "# mine\nZELKOMAIL_PACING=off\n");
  // Removing a setting the file lacks still reports Done and leaves the text as it was.
  EXPECT_EQ(RemoveSetting(path.string(), "ZELKOMAIL_RELAY_USER").result, SettingWrite::Done);
  EXPECT_EQ(FileText(path), "# mine\nZELKOMAIL_PACING=off\n");
  std::filesystem::remove(path);
  // Without a file, RemoveSetting reports Done and creates none.
  EXPECT_EQ(RemoveSetting(path.string(), "ZELKOMAIL_RELAY_USER").result, SettingWrite::Done);
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace zelko::mail
